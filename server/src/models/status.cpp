/*
 * Writes the status answer as one JSON object: the success flag first, then a nested "data" object
 * whose groups are opened and closed one after another in a fixed order. An empty text or a zero
 * count is still written.
 */
#include "models/status.h"

namespace kvt {

void WriteJSON(json::Writer& w, const StatusResponse& v) {
  const StatusData& d = v.Data;
  w.BeginObject();
  w.Member("success", v.Success);
  w.Key("data").BeginObject();
  w.Member("status", d.Status);
  w.Member("timestamp", d.Timestamp);
  w.Member("uptime", d.Uptime);
  w.Key("app").BeginObject();
  w.Member("name", d.App.Name)
      .Member("version", d.App.Version)
      .Member("environment", d.App.Environment);
  w.EndObject();
  w.Key("server").BeginObject();
  w.Member("host", d.Server.Host).Member("port", d.Server.Port);
  w.EndObject();
  w.Key("database").BeginObject();
  w.Member("path", d.Database.Path).Member("status", d.Database.Status);
  w.EndObject();
  w.Key("runtime").BeginObject();
  w.Member("goos", d.Runtime.GOOS)
      .Member("goarch", d.Runtime.GOARCH)
      .Member("go_version", d.Runtime.GoVersion);
  w.Member("cpus", d.Runtime.CPUs).Member("goroutines", d.Runtime.Goroutines);
  // The two memory figures are unsigned 64-bit values, so they go through Key and UInt instead of
  // Member.
  w.Key("memory_alloc").UInt(d.Runtime.MemoryAlloc);
  w.Key("memory_sys").UInt(d.Runtime.MemorySys);
  w.EndObject();
  w.EndObject();
  w.EndObject();
}

}  // namespace kvt
