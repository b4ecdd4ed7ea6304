// The server in-process on a loopback port: the recoverer, handlers that wait without holding
// a thread, cancellation when the client leaves, and the connection deadlines and body cap.
#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace kvt::http {
namespace {

// Serves options on a thread of its own from port 0, and returns the port the listener got.
int serveOnFreePort(ServeOptions& options, const Router& router) {
  std::promise<int> bound;
  options.on_listening = [&bound](int port) { bound.set_value(port); };
  std::future<int> port = bound.get_future();
  std::thread([&options, &router] { Serve(options, router); }).detach();
  const int got = port.get();
  options.on_listening = nullptr;
  return got;
}

// Whether the condition comes true within a deadline long enough for a loaded machine.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int connectTo(int port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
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

// Reads until the peer closes; "" when it closed without a byte.
std::string readToClose(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

void sendAll(int fd, const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

// Handlers that wait without holding the loop's thread, released by another request.
boost::asio::steady_timer* gate = nullptr;
std::atomic<bool> hangStarted{false};
std::atomic<bool> hangCancelled{false};

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    router_ = new Router;
    router_->Handle("GET", "/api/ping", [](const Request&) -> Task<Response> {
      Response res;
      res.status = 200;
      res.body = "pong";
      co_return res;
    });
    router_->Handle("GET", "/api/boom", [](const Request&) -> Task<Response> {
      throw std::runtime_error("inline failure");
      co_return Response{};
    });
    router_->Handle("GET", "/server/boom", [](const Request&) -> Task<Response> {
      throw 42;
      co_return Response{};
    });
    router_->Handle("GET", "/server/wait", [](const Request&) -> Task<Response> {
      gate = new boost::asio::steady_timer(co_await boost::asio::this_coro::executor,
                                           std::chrono::hours(1));
      co_await gate->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      Response res;
      res.status = 200;
      res.body = "released";
      co_return res;
    });
    router_->Handle("GET", "/api/release", [](const Request&) -> Task<Response> {
      if (gate) gate->cancel();
      co_return Response{};
    });
    router_->Handle("GET", "/server/hang", [](const Request&) -> Task<Response> {
      hangStarted = true;
      boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                        std::chrono::hours(1));
      auto [ec] = co_await forever.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      hangCancelled = ec == boost::asio::error::operation_aborted;
      co_return Response{};
    }, OnDisconnect::Cancel);
    router_->Handle("POST", "/api/echo", [](const Request& req) -> Task<Response> {
      Response res;
      res.body = req.body;
      co_return res;
    });
    // One event loop: a handler that held its thread would stall every other request.
    options_ = localOptions({});
    port_ = serveOnFreePort(*options_, *router_);

    ConnectionLimits strict;
    strict.header = std::chrono::milliseconds(300);
    strict.idle = std::chrono::milliseconds(300);
    strict.body_stall = std::chrono::milliseconds(300);
    strict.bodies_held = 1000;
    strictOptions_ = localOptions(strict);
    strictPort_ = serveOnFreePort(*strictOptions_, *router_);
  }

  static ServeOptions* localOptions(ConnectionLimits limits) {
    auto* options = new ServeOptions;
    options->host = "127.0.0.1";
    options->port = 0;
    options->io_threads = 1;
    options->limits = limits;
    return options;
  }

  static inline Router* router_ = nullptr;
  static inline ServeOptions* options_ = nullptr;
  static inline ServeOptions* strictOptions_ = nullptr;
  static inline int port_ = 0;
  static inline int strictPort_ = 0;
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

TEST_F(ServerTest, AWaitingHandlerHoldsNoThread) {
  auto slow = std::async(std::launch::async, [] { return exchange(port_, "GET", "/server/wait"); });
  ASSERT_TRUE(eventually([] { return gate != nullptr; }));
  // The one loop thread answers others while the slow request waits.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(body(exchange(port_, "GET", "/api/ping")), "pong");
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  exchange(port_, "GET", "/api/release");
  EXPECT_EQ(body(slow.get()), "released");
}

TEST_F(ServerTest, AClientThatLeavesCancelsItsWaitingHandler) {
  int fd = connectTo(port_);
  sendAll(fd, "GET /server/hang HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(eventually([] { return hangStarted.load(); }));
  ::close(fd);
  EXPECT_TRUE(eventually([] { return hangCancelled.load(); }));
}

TEST_F(ServerTest, ClientsThatStallAreClosedAtTheirDeadline) {
  struct Case {
    std::string name;
    std::string sent;  // then nothing more
  };
  const std::vector<Case> cases = {
      {"silent from the start", ""},
      {"half a header", "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "},
      {"half a body", "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nabc"},
      {"half a chunked body", "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connectTo(strictPort_);
    sendAll(fd, c.sent);
    EXPECT_EQ(readToClose(fd), "");  // closed without an answer
    ::close(fd);
  }
  // A kept-alive connection is closed once idle.
  int fd = connectTo(strictPort_);
  sendAll(fd, "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string answer = readToClose(fd);
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(body(answer), "pong");
  ::close(fd);
}

TEST_F(ServerTest, BodiesBeyondTheHeldBytesCapAreRefused) {
  struct Case {
    std::string name;
    std::string request;
    std::string status;
  };
  const std::string head = "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  const std::vector<Case> cases = {
      {"within the cap", head + "Content-Length: 5\r\n\r\nhello", "HTTP/1.1 200 OK"},
      {"declared beyond it", head + "Content-Length: 2000\r\n\r\n", "HTTP/1.1 503 Service Unavailable"},
      {"chunked growing beyond it",
       head + "Transfer-Encoding: chunked\r\n\r\n7d0\r\n" + std::string(2000, 'x') + "\r\n0\r\n\r\n",
       "HTTP/1.1 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connectTo(strictPort_);
    sendAll(fd, c.request);
    EXPECT_EQ(statusLine(readToClose(fd)), c.status);
    ::close(fd);
  }
}

}  // namespace
}  // namespace kvt::http
