#include "http/request_log.h"

#include <charconv>
#include <cstdio>
#include <ctime>

#include "core/duration_text.h"
#include "platform/platform.h"

namespace kvt::http {

namespace {

void appendNumber(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

// "2025/01/31 17:05:09 " in local time; formatted once per second per thread, since every
// request line needs it.
void appendTimestamp(std::string& out) {
  thread_local std::int64_t cachedSecond = -1;
  thread_local char cached[32];
  thread_local int cachedLen = 0;
  const std::int64_t second = platform::NowSecondsCoarse();
  if (second != cachedSecond) {
    const std::tm tm = platform::LocalCalendar(second);
    cachedLen =
        std::snprintf(cached, sizeof(cached), "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedSecond = second;
  }
  out.append(cached, static_cast<std::size_t>(cachedLen));
}

}  // namespace

void AppendRequestLog(std::string& out, const Request& req, int status, std::size_t bytes,
                      std::chrono::nanoseconds elapsed) {
  out += '"';
  out += req.method;
  out += " http://";
  out += req.Header("Host");
  out += req.target;
  out += ' ';
  out += req.version;
  out += "\" from ";
  out += req.remote;
  out += " - ";
  if (status >= 0 && status < 100) out += status < 10 ? "00" : "0";
  appendNumber(out, static_cast<std::uint64_t>(status < 0 ? 0 : status));
  out += ' ';
  appendNumber(out, bytes);
  out += "B in ";
  out += FormatDuration(elapsed);
  out += '\n';
}

void WriteRequestLog(const Request& req, int status, std::size_t bytes,
                     std::chrono::nanoseconds elapsed) {
  thread_local std::string line;
  line.clear();
  appendTimestamp(line);
  AppendRequestLog(line, req, status, bytes, elapsed);
  // A closed or broken standard output costs only the log line.
  platform::WriteAll(platform::Stream::Out, line);
}

}  // namespace kvt::http
