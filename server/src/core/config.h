#pragma once
// Where the server listens, where its database lies and how it names itself.
// Built once at start-up from defaults, config.json and the KVT_ environment variables.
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
struct Config {
  AppConfig App;
  ServerConfig Server;
  DatabaseConfig Database;
  AuditConfig Audit;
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
