#pragma once
// Where the server listens, where its database lies, how it names itself, and the knobs that
// tests turn. Built once at start-up from defaults, config.json and the KVT_ environment
// variables; nothing else reads a KVT_ variable.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvt {

struct AppConfig {
  std::string Name = "KVT Server";
  std::string Version = "dev";
  std::string Environment = "development";
};
struct ServerConfig {
  std::string Host = "127.0.0.10";
  std::int64_t Port = 8080;
};
struct DatabaseConfig {
  std::string Path = "./db/kvt.db";
};
struct AuditConfig {
  // The audit trail keeps at most this many rows; the oldest go first. Values below 1 in
  // config.json leave the default.
  std::int64_t MaxRows = 1'000'000;
};
// Test-only knobs: KVT_MAIL_CONNECT_TIMEOUT_MS, KVT_MAIL_REPLY_TIMEOUT_MS and
// KVT_MAIL_TOTAL_TIMEOUT_MS shorten the deadlines of every mail call, so that tests with a
// silent peer finish quickly. Unset: the mail module's own deadlines.
struct MailConfig {
  // A warm IMAP session closes this long after its last use; 0 keeps none. Negative values in
  // config.json leave the default.
  std::int64_t KeepAliveSeconds = 60;
};
struct ConsoleConfig {
  // The console API answers only browsers that opened the link printed at start; false serves
  // it to every local user, as before that link existed.
  bool RequireKey = true;
};
struct MailDeadlineKnobs {
  std::optional<std::chrono::milliseconds> Connect;
  std::optional<std::chrono::milliseconds> Reply;
  std::optional<std::chrono::milliseconds> Total;
};
// Test-only knobs: KVT_HTTP_HEADER_TIMEOUT_MS, KVT_HTTP_IDLE_TIMEOUT_MS and
// KVT_HTTP_BODY_TIMEOUT_MS shorten the connection deadlines. Unset: the server's own.
struct HTTPDeadlineKnobs {
  std::optional<std::chrono::milliseconds> Header;
  std::optional<std::chrono::milliseconds> Idle;
  std::optional<std::chrono::milliseconds> Body;
};
struct Config {
  AppConfig App;
  ServerConfig Server;
  DatabaseConfig Database;
  AuditConfig Audit;
  MailConfig MailSessions;
  ConsoleConfig Console;
  MailDeadlineKnobs Mail;
  HTTPDeadlineKnobs HTTP;
  // KVT_NO_BROWSER set to any non-empty text: start-up opens no browser.
  bool NoBrowser = false;
  // KVT_SECRET_KEY, the data key in hexadecimal (nullopt: unset). A secret: never logged.
  std::optional<std::string> SecretKey;
};

// Never fails; a file that cannot be decoded gives one warning line on standard output.
Config Load();

// Pieces of Load, exposed for tests.
// Load with the executable's directory given (nullopt: not known).
Config LoadWithExecutableDir(const std::optional<std::string>& exe_dir);
// Applies the first JSON value of text over cfg; returns the decoder's error text on failure.
std::optional<std::string> ApplyConfigJSON(std::string_view text, Config& cfg);
// KVT_PORT's reading rule: leading blanks, optional sign, digits, rest ignored; nullopt when
// nothing usable (no digits, out of range, 0 or negative).
std::optional<std::int64_t> ParsePortVariable(std::string_view text);

}  // namespace kvt
