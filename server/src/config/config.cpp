#include "config/config.h"

#include <climits>
#include <filesystem>
#include <system_error>

#include "config/knobs.h"
#include "core/log.h"
#include "json/reader.h"
#include "platform/platform.h"

namespace kvt {

namespace {

namespace fs = std::filesystem;

constexpr const char* kFileName = "config.json";

bool entryExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The working directory's file first, else the one beside the executable.
std::optional<fs::path> findConfigFile(const std::optional<fs::path>& exe_dir) {
  if (entryExists(kFileName)) return fs::path(kFileName);
  if (exe_dir && entryExists(*exe_dir / kFileName)) return *exe_dir / kFileName;
  return std::nullopt;
}

// A file that cannot be opened or read (a directory, say) counts as no file.
std::optional<std::string> readFile(const fs::path& p) {
  return platform::ReadWholeFile(platform::PathToUTF8(p));
}

void applyEnvironment(Config& cfg) {
  if (auto host = platform::GetEnv("KVT_HOST"); host && !host->empty()) cfg.Server.Host = *host;
  if (auto port = platform::GetEnv("KVT_PORT")) {
    if (auto p = ParsePortVariable(*port)) cfg.Server.Port = *p;
  }
  if (auto path = platform::GetEnv("KVT_DB_PATH"); path && !path->empty())
    cfg.Database.Path = *path;
  auto knob = [](const char* name) {
    const auto text = platform::GetEnv(name);
    return ReadMillisecondsKnob(text ? std::optional<std::string_view>(*text) : std::nullopt);
  };
  cfg.Mail.Connect = knob("KVT_MAIL_CONNECT_TIMEOUT_MS");
  cfg.Mail.Reply = knob("KVT_MAIL_REPLY_TIMEOUT_MS");
  cfg.Mail.Total = knob("KVT_MAIL_TOTAL_TIMEOUT_MS");
  cfg.HTTP.Header = knob("KVT_HTTP_HEADER_TIMEOUT_MS");
  cfg.HTTP.Idle = knob("KVT_HTTP_IDLE_TIMEOUT_MS");
  cfg.HTTP.Body = knob("KVT_HTTP_BODY_TIMEOUT_MS");
  const auto no_browser = platform::GetEnv("KVT_NO_BROWSER");
  cfg.NoBrowser = no_browser && !no_browser->empty();
  cfg.SecretKey = platform::GetEnv("KVT_SECRET_KEY");
}

}  // namespace

std::optional<std::string> ApplyConfigJSON(std::string_view text, Config& cfg) {
  json::Fields app("config.AppConfig");
  app.String("name", cfg.App.Name)
      .String("version", cfg.App.Version)
      .String("environment", cfg.App.Environment);
  json::Fields server("config.ServerConfig");
  server.String("host", cfg.Server.Host).Int("port", cfg.Server.Port);
  json::Fields database("config.DatabaseConfig");
  database.String("path", cfg.Database.Path);
  std::int64_t max_rows = cfg.Audit.MaxRows;
  json::Fields audit("config.AuditConfig");
  audit.Int("max_rows", max_rows);
  std::int64_t keep_alive = cfg.MailSessions.KeepAliveSeconds;
  json::Fields mail("config.MailConfig");
  mail.Int("keep_alive_seconds", keep_alive);
  json::Fields console("config.ConsoleConfig");
  console.Bool("require_key", cfg.Console.RequireKey);
  json::Fields root("config.Config");
  root.Object("app", app)
      .Object("server", server)
      .Object("database", database)
      .Object("audit", audit)
      .Object("mail", mail)
      .Object("console", console);
  auto err = json::Decode(text, root);
  if (max_rows >= 1) cfg.Audit.MaxRows = max_rows;
  if (keep_alive >= 0) cfg.MailSessions.KeepAliveSeconds = keep_alive;
  return err;
}

std::optional<std::int64_t> ParsePortVariable(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' ||
                             text[i] == '\f' || text[i] == '\v')) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::size_t digits_start = i;
  // Accumulate negatively so that the most negative value still fits.
  std::int64_t value = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    if (value < (LLONG_MIN + digit) / 10) overflow = true;
    if (!overflow) value = value * 10 - digit;
  }
  if (i == digits_start || overflow) return std::nullopt;
  if (!negative) {
    if (value == LLONG_MIN) return std::nullopt;  // one past the largest value
    value = -value;
  }
  if (value <= 0) return std::nullopt;
  return value;
}

Config LoadWithExecutableDir(const std::optional<std::string>& exe_dir) {
  Config cfg;
  std::optional<fs::path> dir;
  if (exe_dir) dir = platform::PathFromUTF8(*exe_dir);
  if (auto file = findConfigFile(dir)) {
    if (auto text = readFile(*file)) {
      if (auto err = ApplyConfigJSON(*text, cfg))
        WriteStdoutLine("Warning: Failed to parse config file: " + *err);
    }
  }
  applyEnvironment(cfg);
  return cfg;
}

Config Load() { return LoadWithExecutableDir(platform::ExecutableDirectory()); }

}  // namespace kvt
