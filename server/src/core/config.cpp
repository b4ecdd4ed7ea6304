#include "core/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/log.h"
#include "json/reader.h"

namespace kvt {

namespace {

namespace fs = std::filesystem;

constexpr const char* kFileName = "config.json";

bool entryExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::optional<fs::path> executableDir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

// The working directory's file first, else the one beside the executable.
std::optional<fs::path> findConfigFile(const std::optional<fs::path>& exe_dir) {
  if (entryExists(kFileName)) return fs::path(kFileName);
  if (exe_dir && entryExists(*exe_dir / kFileName)) return *exe_dir / kFileName;
  return std::nullopt;
}

// A file that cannot be opened or read (a directory, say) counts as no file.
std::optional<std::string> readFile(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

void applyEnvironment(Config& cfg) {
  if (const char* host = std::getenv("KVT_HOST"); host != nullptr && *host != '\0')
    cfg.Server.Host = host;
  if (const char* port = std::getenv("KVT_PORT"); port != nullptr) {
    if (auto p = ParsePortVariable(port)) cfg.Server.Port = *p;
  }
  if (const char* path = std::getenv("KVT_DB_PATH"); path != nullptr && *path != '\0')
    cfg.Database.Path = path;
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
  json::Fields root("config.Config");
  root.Object("app", app).Object("server", server).Object("database", database).Object("audit", audit);
  auto err = json::Decode(text, root);
  if (max_rows >= 1) cfg.Audit.MaxRows = max_rows;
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
  if (exe_dir) dir = fs::path(*exe_dir);
  if (auto file = findConfigFile(dir)) {
    if (auto text = readFile(*file)) {
      if (auto err = ApplyConfigJSON(*text, cfg))
        WriteStdoutLine("Warning: Failed to parse config file: " + *err);
    }
  }
  applyEnvironment(cfg);
  return cfg;
}

Config Load() {
  const auto dir = executableDir();
  return LoadWithExecutableDir(dir ? std::optional<std::string>(dir->string()) : std::nullopt);
}

}  // namespace kvt
