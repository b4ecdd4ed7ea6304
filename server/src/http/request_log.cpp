#include "http/request_log.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "core/duration_text.h"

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
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[32];
  thread_local int cachedLen = 0;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  if (ts.tv_sec != cachedSecond) {
    std::tm tm{};
    localtime_r(&ts.tv_sec, &tm);
    cachedLen =
        std::snprintf(cached, sizeof(cached), "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedSecond = ts.tv_sec;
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
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed or broken standard output costs only the log line
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace kvt::http
