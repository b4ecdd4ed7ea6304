#pragma once
// The meeting point of a mail session and the network. A session is a state machine that owns
// no socket: it takes events (connected, bytes received, written, an expired deadline, a
// failure, cancellation) and answers with the next action (connect, write these bytes, read
// until this deadline, start TLS, finish). One coroutine in net/ carries the actions out; the
// tests feed events by hand.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mail/deadlines.h"

namespace kvt::mail {

using Clock = std::chrono::steady_clock;

struct Event {
  enum class Type {
    start,        // before anything else
    connected,    // TCP connected (and TLS handshake done when the connect asked for it)
    written,      // all bytes of the last write went out
    received,     // bytes arrived for the last read
    tls_started,  // the STARTTLS handshake is done
    timeout,      // the deadline of the last action passed
    failed,       // the last action failed; cause holds the transport's words
    canceled,     // the caller gave up: stop at once
  };
  Type type = Type::start;
  Clock::time_point now;
  std::string_view bytes;  // received
  std::string cause;       // failed

  static Event Start(Clock::time_point now) { return {Type::start, now, {}, {}}; }
  static Event Connected(Clock::time_point now) { return {Type::connected, now, {}, {}}; }
  static Event Written(Clock::time_point now) { return {Type::written, now, {}, {}}; }
  static Event Received(std::string_view bytes, Clock::time_point now) {
    return {Type::received, now, bytes, {}};
  }
  static Event TLSStarted(Clock::time_point now) { return {Type::tls_started, now, {}, {}}; }
  static Event Timeout(Clock::time_point now) { return {Type::timeout, now, {}, {}}; }
  static Event Failed(std::string cause, Clock::time_point now) {
    return {Type::failed, now, {}, std::move(cause)};
  }
  static Event Canceled(Clock::time_point now) { return {Type::canceled, now, {}, {}}; }
};

struct Action {
  enum class Type { connect, write, read, start_tls, finish };
  Type type = Type::finish;
  Clock::time_point deadline;  // every action but finish
  std::string_view host;       // connect
  std::uint16_t port = 0;      // connect
  bool tls = false;            // connect: TLS from the first byte
  std::string_view bytes;      // write: valid until the next event
};

// A session as the network coroutine sees it. After finish it takes no more events; the
// connection is closed and the session holds its result.
class Conversation {
 public:
  virtual ~Conversation() = default;
  virtual Action Step(const Event& event) = 0;
};

// The deadlines of one operation: connect and each reply wait count from the moment they
// start, and none reaches past the end of the whole operation. That end moves later only as
// bytes of a large message keep moving (one second per 64 KiB), so a peer that drips a byte
// now and then still fails at the total deadline.
class DeadlineBudget {
 public:
  static constexpr std::size_t kBytesPerExtraSecond = 64 * 1024;

  explicit DeadlineBudget(Deadlines deadlines) : deadlines_(deadlines) {}

  void Start(Clock::time_point now) { end_ = now + deadlines_.total; }
  Clock::time_point Connect(Clock::time_point now) const {
    return std::min(now + deadlines_.connect, end_);
  }
  Clock::time_point Reply(Clock::time_point now) const {
    return std::min(now + deadlines_.reply, end_);
  }
  void Progress(std::size_t bytes) {
    carried_ += bytes;
    end_ += std::chrono::seconds(carried_ / kBytesPerExtraSecond);
    carried_ %= kBytesPerExtraSecond;
  }
  Clock::time_point End() const { return end_; }

 private:
  Deadlines deadlines_;
  Clock::time_point end_;
  std::size_t carried_ = 0;
};

}  // namespace kvt::mail
