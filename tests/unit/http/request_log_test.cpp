#include "http/request_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvt::http {
namespace {

TEST(RequestLog, WritesTheFixedLineLayout) {
  using std::chrono::microseconds;
  struct Case {
    std::string method, target, host, version;
    int status;
    std::size_t bytes;
    std::chrono::nanoseconds elapsed;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/status?x=1", "127.0.0.10:8080", "HTTP/1.1", 200, 411, microseconds(1500),
       "\"GET http://127.0.0.10:8080/api/status?x=1 HTTP/1.1\" from 127.0.0.1:50412 - 200 411B in 1.5ms\n"},
      {"OPTIONS", "/api/mails", "h", "HTTP/1.1", 200, 0, std::chrono::nanoseconds(750),
       "\"OPTIONS http://h/api/mails HTTP/1.1\" from 127.0.0.1:50412 - 200 0B in 750ns\n"},
      {"GET", "/", "", "HTTP/1.0", 0, 0, std::chrono::nanoseconds(0),
       "\"GET http:/// HTTP/1.0\" from 127.0.0.1:50412 - 000 0B in 0s\n"},
      {"GET", "/x", "h", "HTTP/1.1", 99, 5, std::chrono::seconds(2),
       "\"GET http://h/x HTTP/1.1\" from 127.0.0.1:50412 - 099 5B in 2s\n"},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.target = c.target;
    req.version = c.version;
    if (!c.host.empty()) req.headers = {{"Host", c.host}};
    req.remote = "127.0.0.1:50412";
    std::string line;
    AppendRequestLog(line, req, c.status, c.bytes, c.elapsed);
    EXPECT_EQ(line, c.want);
  }
}

}  // namespace
}  // namespace kvt::http
