#pragma once
// The status endpoint's answer: how long the server has run, how it is configured, whether its
// database answers and a few figures of the running process.
#include <cstdint>
#include <string>

#include "json/writer.h"

namespace kvt {

struct AppInfo {
  std::string Name;
  std::string Version;
  std::string Environment;
};

struct ServerInfo {
  std::string Host;
  std::int64_t Port = 0;
};

struct DatabaseInfo {
  std::string Path;
  std::string Status;  // "connected" or "error"
};

struct RuntimeInfo {
  std::string GOOS;       // "goos"
  std::string GOARCH;     // "goarch"
  std::string GoVersion;  // "go_version"
  std::int64_t CPUs = 0;
  std::int64_t Goroutines = 0;
  std::uint64_t MemoryAlloc = 0;
  std::uint64_t MemorySys = 0;
};

struct StatusData {
  std::string Status;     // "healthy"
  std::string Timestamp;  // RFC 3339 to the second, UTC
  std::string Uptime;     // duration text
  AppInfo App;
  ServerInfo Server;
  DatabaseInfo Database;
  RuntimeInfo Runtime;
};

struct StatusResponse {
  bool Success = true;
  StatusData Data;
};

// Every member always written, in the order above.
void WriteJSON(json::Writer& w, const StatusResponse& v);

}  // namespace kvt
