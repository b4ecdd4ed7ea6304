#include "http/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/log.h"
#include "http/chain.h"
#include "http/fast_paths.h"
#include "http/request_log.h"
#include "http/request_reader.h"
#include "http/text.h"
#include "http/wire.h"
#include "platform/platform.h"

namespace kvt::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Answers written by the server itself besides the reader's refusals.
constexpr std::string_view kBusy =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 23\r\nRetry-After: 5\r\nConnection: close\r\n\r\n503 Service Unavailable";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  // A dual-stack listener sees IPv4 clients as ::ffff:a.b.c.d; they are written as IPv4.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string ip = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return ip + ":" + std::to_string(ep.port());
}

// The errno text as the listener error reports it: "address already in use".
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = LowerASCII(s[0]);
  return s;
}

// Bytes of request bodies held at once across all connections; a body that would go beyond it
// is refused with 503 rather than letting slow uploads take the machine's memory.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  bool Take(std::size_t n) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ - std::min(held, limit_)) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
  }
  void Give(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// What one request holds of the budget, given back when the request is done.
class BodyReservation {
 public:
  explicit BodyReservation(BodyBudget& budget) : budget_(budget) {}
  ~BodyReservation() { Release(); }
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;
  bool GrowTo(std::size_t n) {
    if (n <= held_) return true;
    if (!budget_.Take(n - held_)) return false;
    held_ = n;
    return true;
  }
  void Release() {
    budget_.Give(held_);
    held_ = 0;
  }

 private:
  BodyBudget& budget_;
  std::size_t held_ = 0;
};

// The connection's deadline: the time by which the current wait (idle, header, body, write) must
// end, else the connection is closed. One timer per connection, re-armed only when the deadline
// moves earlier than the time it is set for, so that moving it later on every request costs
// nothing. Shared with its watchdog, which may wake after the connection has ended.
class ConnectionDeadline : public std::enable_shared_from_this<ConnectionDeadline> {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ConnectionDeadline(tcp::socket& sock) : sock_(sock), timer_(sock.get_executor()) {}

  void Start(Clock::duration d) {
    at_ = Clock::now() + d;
    asio::co_spawn(timer_.get_executor(), watch(shared_from_this()), asio::detached);
  }
  // The session is over: the socket is no longer there to close.
  void End() {
    ended_ = true;
    timer_.cancel();
  }
  void Set(Clock::duration d) {
    at_ = Clock::now() + d;
    if (at_ < armed_) timer_.cancel();
  }
  // While a handler runs, the connection waits on the handler's own deadlines, not on these.
  void Suspend() { suspended_ = true; }
  void Resume(Clock::duration d) {
    suspended_ = false;
    Set(d);
  }

 private:
  static awaitable<void> watch(std::shared_ptr<ConnectionDeadline> self) {
    for (;;) {
      self->armed_ = self->at_;
      self->timer_.expires_at(self->armed_);
      co_await self->timer_.async_wait(tuple);
      if (self->ended_) co_return;
      if (self->suspended_) {
        self->at_ = Clock::now() + std::chrono::seconds(60);
        continue;
      }
      if (Clock::now() >= self->at_) {
        // The session's pending read or write fails, and the session ends.
        boost::system::error_code ignored;
        self->sock_.close(ignored);
        co_return;
      }
    }
  }

  tcp::socket& sock_;
  asio::steady_timer timer_;
  Clock::time_point at_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();
  bool suspended_ = false;
  bool ended_ = false;
};

// Tells how much memory was freed since the allocator last handed free pages back.
std::atomic<std::size_t> freedSinceTrim{0};
constexpr std::size_t kTrimAfter = 8 * 1024 * 1024;

void noteFreed(std::size_t bytes) { freedSinceTrim.fetch_add(bytes, std::memory_order_relaxed); }

class Server {
 public:
  Server(const ServeOptions& options, const Router& router)
      : limits_(options.limits), chain_(router, options.host), bodies_(limits_.bodies_held) {}

  // Accepts on one listener and hands the connections to the loops in turn; each connection then
  // stays on its loop, so its requests never wake another thread.
  awaitable<void> Accept(tcp::acceptor& acceptor, const std::vector<asio::any_io_executor>& loops) {
    std::size_t next = 0;
    asio::steady_timer backoff(acceptor.get_executor());
    auto delay = std::chrono::milliseconds(5);
    bool backingOff = false;
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(loops[next], tuple);
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // Out of descriptors and the like: wait a little and go on, as the condition may pass.
        if (!backingOff) {
          LogLine("accept: " + ec.message() + "; new connections wait until it passes");
          backingOff = true;
        }
        backoff.expires_after(delay);
        co_await backoff.async_wait(tuple);
        delay = std::min(delay * 2, std::chrono::milliseconds(1000));
        continue;
      }
      if (backingOff) LogLine("accept: accepting connections again");
      backingOff = false;
      delay = std::chrono::milliseconds(5);
      boost::system::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      next = (next + 1) % loops.size();
      // The connection's own memory is taken by its loop's thread, so that this thread's heap
      // holds little besides the sockets' reactor records, which Asio keeps for reuse: mixed
      // with connection memory, they would pin its pages after a burst of connections.
      auto loop = sock.get_executor();
      asio::post(loop, [this, sock = std::move(sock)]() mutable {
        auto executor = sock.get_executor();
        asio::co_spawn(executor, session(std::move(sock)), asio::detached);
      });
    }
  }

  // Stops accepting, lets the requests in flight end (limit at most) and stops the loop that
  // accepts; every connection is closed after its answer from now on.
  awaitable<void> Drain(asio::io_context& io, tcp::acceptor& acceptor,
                        std::chrono::milliseconds limit, std::function<bool()> other_work) {
    stopping_.store(true);
    boost::system::error_code ignored;
    acceptor.close(ignored);
    asio::steady_timer tick(acceptor.get_executor());
    const auto until = std::chrono::steady_clock::now() + limit;
    const auto busy = [&] { return inFlight_.load() > 0 || (other_work && other_work()); };
    while (busy() && std::chrono::steady_clock::now() < until) {
      tick.expires_after(std::chrono::milliseconds(10));
      co_await tick.async_wait(tuple);
    }
    io.stop();
  }

  bool Stopping() const { return stopping_.load(); }

  // Hands memory that bursts freed back to the system, now and then.
  static awaitable<void> TrimMemory() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_after(std::chrono::seconds(2));
      auto [ec] = co_await timer.async_wait(tuple);
      if (ec) co_return;
      if (freedSinceTrim.load(std::memory_order_relaxed) >= kTrimAfter) {
        freedSinceTrim.store(0, std::memory_order_relaxed);
        platform::ReleaseFreeMemory();
      }
    }
  }

 private:
  awaitable<void> session(tcp::socket sock) {
    auto deadline = std::make_shared<ConnectionDeadline>(sock);
    deadline->Start(limits_.header);
    try {
      co_await serveConnection(sock, *deadline);
    } catch (...) {
      // Nothing a client sends may end the process; the connection is dropped.
    }
    deadline->End();
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  awaitable<void> serveConnection(tcp::socket& sock, ConnectionDeadline& deadline) {
    boost::system::error_code epErr;
    auto ep = sock.remote_endpoint(epErr);
    if (epErr) co_return;
    // Answers are first written straight away; only what the socket does not take at once waits
    // for the reactor.
    sock.non_blocking(true, epErr);
    if (epErr) co_return;
    RequestReader reader;
    struct BufferNote {
      RequestReader& r;
      ~BufferNote() { noteFreed(r.Capacity()); }
    } bufferNote{reader};
    // Kept for the connection's life, so that their strings keep their storage between requests.
    Request req;
    req.remote = endpointText(ep);
    std::string head;
    bool drained = false;  // the last read emptied the socket
    for (;;) {
      BodyReservation reserved(bodies_);
      std::string_view refusal;
      bool partial = false;  // a byte of this request has arrived
      bool inBody = false;
      bool bodyRead = false;
      std::chrono::steady_clock::time_point until;
      for (;;) {
        const ReadStep step = reader.Next();
        // A body takes its share of the budget as it grows (a chunked one has declared nothing).
        if (inBody && step != ReadStep::Closed && !reserved.GrowTo(reader.BodyBytes())) {
          refusal = kBusy;
          break;
        }
        if (step == ReadStep::Complete) break;
        if (step == ReadStep::Closed) co_return;
        if (step == ReadStep::Refused) {
          refusal = reader.Refused().answer;
          break;
        }
        if (step == ReadStep::Body) {
          // The declared body is held in full once it has arrived: it must fit the budget first.
          if (!reserved.GrowTo(reader.DeclaredLength().value_or(0))) {
            refusal = kBusy;
            break;
          }
          if (reader.ExpectsContinue()) {
            auto [wec, wn] = co_await asio::async_write(
                sock, asio::buffer(kContinue.data(), kContinue.size()), tuple);
            if (wec) co_return;
          }
          // It must keep arriving, and be complete within a total that grows with its size.
          inBody = true;
          const std::size_t declared = reader.DeclaredLength().value_or(RequestReader::kBodyLimit);
          until = std::chrono::steady_clock::now() + limits_.body_total +
                  std::chrono::seconds(declared / std::max<std::size_t>(1, limits_.body_min_rate));
          continue;
        }
        if (inBody) {
          if (bodyRead && std::chrono::steady_clock::now() >= until) co_return;
          bodyRead = true;
          deadline.Set(limits_.body_stall);
        } else if (!partial && reader.Started()) {
          // Bytes of a request have arrived: the rest of its header must follow in time.
          partial = true;
          deadline.Set(limits_.header);
        }
        // The socket is read at once unless the last read drained it; then the read goes to the
        // reactor, which reads when the socket becomes readable.
        const auto space = reader.Space();
        auto buffer = asio::buffer(space.data(), space.size());
        boost::system::error_code ec;
        std::size_t n = 0;
        if (!drained) {
          n = sock.read_some(buffer, ec);
          if (ec == asio::error::would_block || ec == asio::error::try_again) drained = true;
        }
        if (drained) std::tie(ec, n) = co_await sock.async_read_some(buffer, tuple);
        if (ec == asio::error::eof) {
          reader.End();
          continue;
        }
        if (ec) co_return;  // a stalled client or a network error: no answer
        reader.Commit(n);
        drained = n < space.size();
      }
      if (!refusal.empty()) {
        co_await writeAndLinger(sock, refusal);
        co_return;
      }
      const bool keepAlive = reader.Take(req);

      InFlight busy(inFlight_);  // until the answer is written
      deadline.Suspend();
      const auto started = std::chrono::steady_clock::now();
      std::optional<Response> answer = co_await handle(sock, req);
      LogEntry logged{answer ? answer->status : 0, answer ? answer->body.size() : 0,
                      std::chrono::steady_clock::now() - started};
      noteFreed(req.body.size());
      req.body = std::string();  // a large upload is not kept for the connection's life
      reserved.Release();
      if (!answer) {  // the client went away while its handler ran
        logged.Write(req);
        co_return;
      }
      Response& res = *answer;
      deadline.Resume(limits_.write);

      const int status = res.status == 0 ? 200 : res.status;  // nothing written: an empty 200
      const bool isHead = req.method == "HEAD";
      const unsigned version = req.version == "HTTP/1.0" ? 10 : 11;
      head.clear();
      const bool streamed = res.stream && !isHead && BodyAllowed(status);
      if (!AppendWireHead(head, status, res, isHead, version, keepAlive && !streamed,
                          HTTPDate())) {
        logged.Write(req);
        co_return;  // an answer that HTTP cannot carry: the connection ends without it
      }
      std::array<asio::const_buffer, 2> wire = {asio::buffer(head), asio::const_buffer()};
      if (!isHead && BodyAllowed(status)) wire[1] = asio::buffer(res.body);
      boost::system::error_code wec;
      std::size_t sent = sock.write_some(wire, wec);
      const std::size_t total = wire[0].size() + wire[1].size();
      // The log line leaves after the answer, so that the client does not wait for it.
      logged.Write(req);
      if (wec == asio::error::would_block || wec == asio::error::try_again) {
        wec.clear();
        sent = 0;
      }
      if (!wec && sent < total) {
        // The rest waits for room in the socket's buffer.
        std::size_t skip = sent;
        for (auto& b : wire) {
          std::size_t drop = std::min(skip, b.size());
          b += drop;
          skip -= drop;
        }
        std::tie(wec, sent) = co_await asio::async_write(sock, wire, tuple);
      }
      noteFreed(res.body.capacity());
      if (streamed && !wec) co_await streamBody(sock, deadline, res.stream, version >= 11);
      if (wec || streamed || !keepAlive || stopping_.load()) co_return;
      deadline.Set(limits_.idle);
    }
  }

  // What the request logger writes once the answer is on its way; the elapsed time ends with
  // the chain.
  struct LogEntry {
    int status = 0;
    std::size_t bytes = 0;
    std::chrono::nanoseconds elapsed{};
    void Write(const Request& req) const { WriteRequestLog(req, status, bytes, elapsed); }
  };

  // Runs the chain. A route that waits on mail servers is cancelled when its client closes the
  // connection meanwhile: then there is no answer to give.
  awaitable<std::optional<Response>> handle(tcp::socket& sock, Request& req) {
    Response early;
    const Route* route = chain_.Prepare(req, early);
    if (!route) co_return early;
    if (route->on_disconnect == OnDisconnect::Finish) {
      Response answer = co_await Chain::RunHandler(*route, req, std::move(early));
      co_return answer;
    }

    // The handler runs as a task of its own that a closed connection cancels.
    auto watch = std::make_shared<ClientWatch>(sock);
    watch->Arm();
    Response answer = co_await asio::co_spawn(
        sock.get_executor(), Chain::RunHandler(*route, req, std::move(early)),
        asio::bind_cancellation_slot(watch->cancel.slot(), asio::use_awaitable));
    watch->done = true;
    if (watch->clientGone) co_return std::nullopt;
    boost::system::error_code ignored;
    sock.cancel(ignored);  // ends the wait
    co_return answer;
  }

  // Hands a streamed body's parts to the client as they are made, until the stream ends or the
  // client goes away (which cancels it). Between parts the connection waits on nothing.
  awaitable<void> streamBody(tcp::socket& sock, ConnectionDeadline& deadline,
                             const BodyStream& stream, bool chunked) {
    struct Parts : BodyWriter {
      Parts(tcp::socket& s, ConnectionDeadline& d, std::chrono::milliseconds w, bool c)
          : sock(s), deadline(d), write_limit(w), chunked(c) {}
      tcp::socket& sock;
      ConnectionDeadline& deadline;
      std::chrono::milliseconds write_limit;
      bool chunked;
      bool gone = false;
      awaitable<bool> Write(std::string part) override {
        if (gone || part.empty()) co_return !gone;
        if (chunked) part = chunkSize(part.size()) + "\r\n" + part + "\r\n";
        deadline.Resume(write_limit);
        auto [ec, n] = co_await asio::async_write(sock, asio::buffer(part), tuple);
        deadline.Suspend();
        if (ec) gone = true;
        co_return !gone;
      }
      static std::string chunkSize(std::size_t n) {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string s;
        do {
          s.insert(s.begin(), kHex[n % 16]);
          n /= 16;
        } while (n > 0);
        return s;
      }
    };
    deadline.Suspend();
    Parts parts(sock, deadline, limits_.write, chunked);
    auto watch = std::make_shared<ClientWatch>(sock);
    watch->Arm();
    auto [failure] = co_await asio::co_spawn(
        sock.get_executor(), stream(parts),
        asio::bind_cancellation_slot(watch->cancel.slot(), tuple));
    watch->done = true;
    boost::system::error_code ignored;
    sock.cancel(ignored);  // ends the watch's wait
    if (failure || parts.gone || watch->clientGone || !chunked) co_return;
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    deadline.Resume(limits_.write);
    co_await asio::async_write(sock, asio::buffer(kLastChunk.data(), kLastChunk.size()), tuple);
  }

  // Watches a connection while its handler runs. Waiting for the socket to become readable
  // consumes nothing: a pipelined request stays for the next read. Readable with nothing to
  // read (or a wake-up without cause) is waited for again; end of stream or an error is the
  // client gone.
  struct ClientWatch : std::enable_shared_from_this<ClientWatch> {
    explicit ClientWatch(tcp::socket& s) : sock(s) {}
    tcp::socket& sock;
    asio::cancellation_signal cancel;
    bool done = false;
    bool clientGone = false;

    void Arm() {
      sock.async_wait(
          tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
            if (self->done) return;
            char byte;
            boost::system::error_code peekErr;
            std::size_t n = 0;
            if (!ec)
              n = self->sock.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peekErr);
            if (!ec && n > 0) return;  // the client's next request: it is still there
            if (!ec && (peekErr == asio::error::would_block || peekErr == asio::error::try_again ||
                        peekErr == asio::error::interrupted)) {
              self->Arm();
              return;
            }
            self->clientGone = true;
            self->cancel.emit(asio::cancellation_type::terminal);
          });
    }
  };

  // Writes a final answer, then reads and drops what the client still sends for a moment
  // before closing, so that the client reads the answer instead of a connection reset.
  static awaitable<void> writeAndLinger(tcp::socket& sock, std::string_view answer) {
    auto [ec, n] =
        co_await asio::async_write(sock, asio::buffer(answer.data(), answer.size()), tuple);
    if (ec) co_return;
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer deadline(sock.get_executor());
    deadline.expires_after(std::chrono::milliseconds(500));
    deadline.async_wait([&sock](const boost::system::error_code& timerErr) {
      if (!timerErr) {
        boost::system::error_code e;
        sock.cancel(e);
      }
    });
    std::array<char, 16 * 1024> sink;
    std::size_t dropped = 0;
    while (dropped < 4 * RequestReader::kBodyLimit) {
      auto [rec, rn] = co_await sock.async_read_some(asio::buffer(sink), tuple);
      if (rec) break;
      dropped += rn;
    }
    deadline.cancel();
  }

  // Counts a request from its handler's start until its answer is written.
  struct InFlight {
    std::atomic<int>& count;
    explicit InFlight(std::atomic<int>& c) : count(c) { count.fetch_add(1); }
    ~InFlight() { count.fetch_sub(1); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
  };

  const ConnectionLimits limits_;
  Chain chain_;
  BodyBudget bodies_;
  std::atomic<int> inFlight_{0};
  std::atomic<bool> stopping_{false};
};

// Listener errors read like "listen tcp 127.0.0.1:8080: bind: address already in use".
Result<tcp::endpoint> listenEndpoint(asio::io_context& io, const ServeOptions& options) {
  std::string host = options.host;
  std::string address = host + ":" + std::to_string(options.port);
  if (host.find(':') != std::string::npos) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    } else {
      return Error("listen tcp: address " + address + ": too many colons in address");
    }
  }
  if (options.port < 0 || options.port > 65535) {
    return Error("listen tcp: address " + std::to_string(options.port) + ": invalid port");
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(ip, static_cast<unsigned short>(options.port));
  if (host.empty()) return tcp::endpoint(tcp::v6(), static_cast<unsigned short>(options.port));
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, std::to_string(options.port), tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return Error("listen tcp: lookup " + host + ": " +
                 lowerFirst(ec ? platform::ErrorText(ec) : "no such host"));
  }
  // A name with both kinds of address listens on its IPv4 one, as most clients try that first.
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) return r.endpoint();
  }
  return results.begin()->endpoint();
}

}  // namespace

// Connects a StopSignal to one run of Serve: a stop asked for before or during the run reaches it,
// one asked for after the run does nothing.
class StopListener {
 public:
  StopListener(StopSignal* signal, std::function<void()> listener) : signal_(signal) {
    if (!signal_) return;
    std::lock_guard lock(signal_->mu_);
    signal_->listener_ = std::move(listener);
    if (signal_->requested_) signal_->listener_();
  }
  ~StopListener() {
    if (!signal_) return;
    std::lock_guard lock(signal_->mu_);
    signal_->listener_ = nullptr;
  }
  StopListener(const StopListener&) = delete;
  StopListener& operator=(const StopListener&) = delete;

 private:
  StopSignal* signal_;
};

void StopSignal::Request() {
  std::lock_guard lock(mu_);
  requested_ = true;
  if (listener_) listener_();
}

Status Serve(const ServeOptions& options, const Router& router) {
  // Declared first, so that it goes last: the loops' pending work refers to it. The accepting
  // loop goes before the connections' loops, as its last accept holds a socket of theirs.
  Server server(options, router);
  int ioThreads = options.io_threads;
  if (ioThreads <= 0)
    ioThreads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 4);
  // One event loop per thread, each run by that thread alone (concurrency hint 1): a request's
  // read, handler and write stay on one thread, with no locking between loops.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::any_io_executor> executors;
  for (int i = 0; i < ioThreads; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    executors.emplace_back(loops.back()->get_executor());
  }
  // Accepting has a loop and thread of its own (see Accept).
  asio::io_context io(1);

  auto ep = listenEndpoint(io, options);
  if (!ep) return ep.error();
  const std::string address = options.host + ":" + std::to_string(options.port);
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  auto fail = [&](std::string_view op) {
    return Error("listen tcp " + address + ": " + std::string(op) + ": " +
                 lowerFirst(platform::ErrorText(ec)));
  };
  if (acceptor.open(ep->protocol(), ec); ec) return fail("socket");
  platform::SetListenerAddressUse(acceptor.native_handle());
  if (ep->address().is_v6() && ep->address().is_unspecified())
    acceptor.set_option(asio::ip::v6_only(false), ec);
  if (acceptor.bind(*ep, ec); ec) return fail("bind");
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen");
  if (options.on_listening) options.on_listening(acceptor.local_endpoint(ec).port());

  asio::co_spawn(io, server.Accept(acceptor, executors), asio::detached);
  asio::co_spawn(io, Server::TrimMemory(), asio::detached);
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  std::vector<std::thread> threads;
  for (auto& loop : loops) {
    keepRunning.push_back(asio::make_work_guard(*loop));
    threads.emplace_back([loop = loop.get()] { RunLoopStayingAwake(*loop); });
  }
  {
    StopListener listening(options.stop, [&] {
      asio::post(io, [&] {
        if (server.Stopping()) return;
        if (options.on_stop) options.on_stop();
        asio::co_spawn(io, server.Drain(io, acceptor, options.drain, options.work_in_flight), asio::detached);
      });
    });
    io.run();
  }
  for (auto& loop : loops) loop->stop();
  for (auto& t : threads) t.join();
  if (options.after_loops_stop) options.after_loops_stop();
  // The connections and handlers still suspended on the loops end as the loops go, on return.
  if (server.Stopping()) return std::nullopt;
  return Error("listen tcp " + address + ": accept: the listener stopped");
}

}  // namespace kvt::http
