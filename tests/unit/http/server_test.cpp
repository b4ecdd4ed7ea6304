// The server in-process on a loopback port: the recoverer and the worker pool.
#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace kvt::http {
namespace {

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int connectTo(int port) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// Sends one request that asks to close the connection and reads the whole answer.
std::string exchange(int port, const std::string& method, const std::string& path) {
  int fd = connectTo(port);
  if (fd < 0) return "";
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), 0);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string body(const std::string& answer) {
  auto p = answer.find("\r\n\r\n");
  return p == std::string::npos ? "" : answer.substr(p + 4);
}

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    router_ = new Router;
    router_->Handle("GET", "/api/ping", [](const Request&, Response& res) {
      res.status = 200;
      res.body = "pong";
    });
    router_->Handle("GET", "/api/boom", [](const Request&, Response& res) {
      res.SetHeader("Content-Type", "application/json");
      res.status = 200;
      res.body = "half";
      throw std::runtime_error("inline failure");
    });
    router_->Handle("GET", "/server/boom", [](const Request&, Response&) { throw 42; }, Execution::Worker);
    router_->Handle("GET", "/server/wait", [](const Request&, Response& res) {
      started_->set_value();
      release_->get_future().wait();
      res.status = 200;
      res.body = "released";
    }, Execution::Worker);
    started_ = new std::promise<void>;
    release_ = new std::promise<void>;
    port_ = freePort();
    options_ = new ServeOptions{"127.0.0.1", port_, 1, 2};
    // One connection thread: a handler that blocked it would stall every other request.
    std::thread([] { Serve(*options_, *router_); }).detach();
  }

  static inline Router* router_ = nullptr;
  static inline std::promise<void>* started_ = nullptr;
  static inline std::promise<void>* release_ = nullptr;
  static inline ServeOptions* options_ = nullptr;
  static inline int port_ = 0;
};

TEST_F(ServerTest, RecoversFromAFailingHandlerAndGoesOn) {
  for (const std::string path : {"/api/boom", "/server/boom"}) {
    SCOPED_TRACE(path);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::string answer = exchange(port_, "GET", path);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(body(answer), "");
    EXPECT_NE(answer.find("Content-Length: 0\r\n"), std::string::npos);
    EXPECT_NE(out.find("\"GET http://127.0.0.1:" + std::to_string(port_) + path + " HTTP/1.1\" from 127.0.0.1:"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" - 500 0B in "), std::string::npos) << out;
    EXPECT_NE(err.find(path == "/api/boom" ? "inline failure" : "unknown exception"), std::string::npos) << err;
    EXPECT_EQ(statusLine(exchange(port_, "GET", "/api/ping")), "HTTP/1.1 200 OK");
  }
}

TEST_F(ServerTest, ABlockedWorkerHandlerLeavesOtherRequestsServed) {
  auto slow = std::async(std::launch::async, [] { return exchange(port_, "GET", "/server/wait"); });
  // The slow request holds a worker until released; the quick ones are answered meanwhile.
  started_->get_future().wait();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(body(exchange(port_, "GET", "/api/ping")), "pong");
  release_->set_value();
  EXPECT_EQ(body(slow.get()), "released");
}

}  // namespace
}  // namespace kvt::http
