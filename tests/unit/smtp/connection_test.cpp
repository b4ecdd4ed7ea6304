#include "mail/connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace kvt::mail {
namespace {

using namespace std::chrono_literals;

// A one-connection TCP peer on loopback that runs a script on the accepted socket.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::function<void(int)> script) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd >= 0) {
        script(fd);
        ::close(fd);
      }
    });
  }
  ~ScriptedPeer() {
    release_.set_value();
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  // Lets a script wait until the test is done with the connection.
  void waitForRelease() { released_.wait(); }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::thread thread_;
};

Deadlines shortDeadlines() { return Deadlines{300ms, 300ms}; }

void sendAll(int fd, std::string_view s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

TEST(Connection, ReadsWhatThePeerSendsThenReportsEOF) {
  ScriptedPeer peer([](int fd) {
    char buf[16];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    sendAll(fd, "got " + std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
  });
  Connection c(shortDeadlines());
  ASSERT_FALSE(c.Connect("127.0.0.1", peer.port(), false));
  ASSERT_FALSE(c.Write("ping"));
  std::string got;
  char buf[64];
  while (true) {
    Result<std::size_t> r = c.ReadSome(buf, sizeof buf);
    if (!r) {
      EXPECT_EQ(r.error().Text(), "EOF");
      break;
    }
    got.append(buf, *r);
  }
  EXPECT_EQ(got, "got ping");
}

TEST(Connection, SilentPeerTimesOutTheRead) {
  ScriptedPeer* self = nullptr;
  ScriptedPeer peer([&self](int) {
    while (!self) std::this_thread::yield();
    self->waitForRelease();
  });
  self = &peer;
  Connection c(shortDeadlines());
  ASSERT_FALSE(c.Connect("127.0.0.1", peer.port(), false));
  char buf[8];
  Result<std::size_t> r = c.ReadSome(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "timeout");
}

TEST(Connection, PeerThatNeverHandshakesTimesOutTheConnect) {
  ScriptedPeer* self = nullptr;
  ScriptedPeer peer([&self](int) {
    while (!self) std::this_thread::yield();
    self->waitForRelease();
  });
  self = &peer;
  Connection c(shortDeadlines());
  Status s = c.Connect("127.0.0.1", peer.port(), true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Text(), "timeout");
}

TEST(Connection, ConnectFailuresCarryTheCause) {
  ScriptedPeer plain([](int fd) { sendAll(fd, "220 not TLS at all\r\n"); });
  Connection tls(shortDeadlines());
  Status s = tls.Connect("127.0.0.1", plain.port(), true);
  ASSERT_TRUE(s);
  EXPECT_NE(s->Text(), "timeout");
  EXPECT_FALSE(s->Text().empty());

  // A port nobody listens on: take a free one and close it again.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  Connection refused(shortDeadlines());
  s = refused.Connect("127.0.0.1", ntohs(addr.sin_port), false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Text(), "Connection refused");

  Connection badPort(shortDeadlines());
  EXPECT_TRUE(badPort.Connect("127.0.0.1", 70000, false));
}

TEST(Connection, CallsOnAClosedConnectionFail) {
  Connection c(shortDeadlines());
  char buf[4];
  EXPECT_FALSE(c.ReadSome(buf, sizeof buf));
  EXPECT_TRUE(c.Write("x"));
  EXPECT_TRUE(c.StartTLS());
}

}  // namespace
}  // namespace kvt::mail
