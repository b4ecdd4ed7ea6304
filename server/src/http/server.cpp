#include "http/server.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <ctime>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "core/log.h"
#include "http/middleware.h"
#include "http/request_log.h"
#include "http/target.h"
#include "http/text.h"
#include "http/wire.h"
#include "platform/platform.h"

namespace kvt::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::uint64_t kBodyLimit = 10 * 1024 * 1024;

// Answers written by the server itself, before any request reaches the chain; each ends the
// connection.
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 15\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 35\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kBodyTooLarge =
    "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 28\r\nConnection: close\r\n\r\n413 Request Entity Too Large";
constexpr std::string_view kVersionNotSupported =
    "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 30\r\nConnection: close\r\n\r\n505 HTTP Version Not Supported";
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

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted once per second per thread.
std::string_view httpDate() {
  thread_local std::int64_t cachedSecond = -1;
  thread_local char cached[40];
  thread_local std::size_t cachedLen = 0;
  const std::int64_t second = platform::NowSecondsCoarse();
  if (second != cachedSecond) {
    const std::tm tm = platform::UTCCalendar(second);
    cachedLen = std::strftime(cached, sizeof(cached), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedSecond = second;
  }
  return {cached, cachedLen};
}

// A header value with a line break would split the answer: breaks become blanks.
std::string safeValue(std::string_view v) {
  std::string out(v);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
  return out;
}

class Server {
 public:
  Server(const ServeOptions& options, const Router& router)
      : options_(options),
        router_(router),
        workers_(static_cast<std::size_t>(std::max(1, options.worker_threads))) {}

  // Accepts on one listener and hands the connections to the loops in turn; each connection then
  // stays on its loop, so its requests never wake another thread.
  awaitable<void> Accept(tcp::acceptor& acceptor, const std::vector<asio::any_io_executor>& loops) {
    std::size_t next = 0;
    asio::steady_timer backoff(acceptor.get_executor());
    auto delay = std::chrono::milliseconds(5);
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(loops[next], tuple);
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // Out of descriptors and the like: wait a little and go on, as the condition may pass.
        backoff.expires_after(delay);
        co_await backoff.async_wait(tuple);
        delay = std::min(delay * 2, std::chrono::milliseconds(1000));
        continue;
      }
      delay = std::chrono::milliseconds(5);
      boost::system::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      next = (next + 1) % loops.size();
      auto loop = sock.get_executor();
      asio::co_spawn(loop, session(std::move(sock)), asio::detached);
    }
  }

 private:
  awaitable<void> session(tcp::socket sock) {
    try {
      co_await serveConnection(sock);
    } catch (...) {
      // Nothing a client sends may end the process; the connection is dropped.
    }
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  awaitable<void> serveConnection(tcp::socket& sock) {
    boost::system::error_code epErr;
    auto ep = sock.remote_endpoint(epErr);
    if (epErr) co_return;
    // Answers are first written straight away; only what the socket does not take at once waits
    // for the reactor.
    sock.non_blocking(true, epErr);
    if (epErr) co_return;
    beast::flat_buffer buffer;
    // Kept for the connection's life, so that their strings keep their storage between requests.
    Request req;
    req.remote = endpointText(ep);
    TargetParts parts;
    std::string head;
    ReadState state;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      auto ec = co_await readMessage(sock, buffer, parser, false, state);
      if (!ec && !parser.is_done()) {
        const auto& h = parser.get();
        if (h.version() == 11 && EqualsIgnoreCase(h[bhttp::field::expect], "100-continue")) {
          auto [wec, wn] = co_await asio::async_write(
              sock, asio::buffer(kContinue.data(), kContinue.size()), tuple);
          if (wec) co_return;
        }
        ec = co_await readMessage(sock, buffer, parser, true, state);
      }
      if (ec) {
        co_await failRead(sock, ec);
        co_return;
      }

      auto& msg = parser.get();
      if (msg.version() != 10 && msg.version() != 11) {
        co_await writeAndLinger(sock, kVersionNotSupported);
        co_return;
      }
      std::size_t hosts = msg.count(bhttp::field::host);
      if ((msg.version() == 11 && hosts == 0) || hosts > 1 || !SplitTarget(msg.target(), parts)) {
        co_await writeAndLinger(sock, kBadRequest);
        co_return;
      }
      const bool keepAlive = msg.keep_alive();

      req.method.assign(msg.method_string());
      req.target.assign(msg.target());
      std::swap(req.raw_path, parts.raw_path);
      std::swap(req.path, parts.path);
      std::swap(req.query, parts.query);
      req.version = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
      std::size_t fields = 0;
      for (const auto& f : msg) {
        if (fields < req.headers.size()) {
          req.headers[fields].first.assign(f.name_string());
          req.headers[fields].second.assign(f.value());
        } else {
          req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        }
        ++fields;
      }
      req.headers.resize(fields);
      req.body = std::move(msg.body());
      req.path_params.clear();

      Response res;
      LogEntry logged;
      co_await handle(req, res, logged);

      const int status = res.status == 0 ? 200 : res.status;  // nothing written: an empty 200
      const bool isHead = req.method == "HEAD";
      head.clear();
      if (!AppendWireHead(head, status, res, isHead, msg.version(), keepAlive, httpDate())) {
        logged.Write(req);  // first, as the general serializer may refuse the answer
        bhttp::response<bhttp::string_body> out;
        toWire(req, res, status, msg.version(), keepAlive, out);
        auto [wec, wn] = co_await bhttp::async_write(sock, out, tuple);
        if (wec || !keepAlive) co_return;
        continue;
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
      if (wec || !keepAlive) co_return;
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

  // Reads into buffer and feeds parser until it holds the header (or, with whole, the whole
  // message), as Beast's read does, without its trips through the event loop. The socket is read
  // at once unless the last read drained it; then the read goes to the reactor, which reads when
  // the socket becomes readable (or at once when it saw data arrive meanwhile).
  struct ReadState {
    bool drained = false;
  };

  static awaitable<boost::system::error_code> readMessage(
      tcp::socket& sock, beast::flat_buffer& buffer,
      bhttp::request_parser<bhttp::string_body>& parser, bool whole, ReadState& state) {
    parser.eager(whole);
    boost::system::error_code ec;
    for (;;) {
      if (whole ? parser.is_done() : parser.is_header_done()) co_return ec;
      if (buffer.size() > 0) {
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec != bhttp::error::need_more) {
          if (ec) co_return ec;
          if (used > 0) continue;
        }
        ec.clear();
      }
      const std::size_t size = beast::read_size(buffer, 65536);
      if (size == 0) co_return bhttp::make_error_code(bhttp::error::buffer_overflow);
      auto space = buffer.prepare(size);
      std::size_t n = 0;
      if (!state.drained) {
        n = sock.read_some(space, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) state.drained = true;
      }
      if (state.drained) std::tie(ec, n) = co_await sock.async_read_some(space, tuple);
      if (ec == asio::error::eof) {
        if (!parser.got_some()) co_return bhttp::make_error_code(bhttp::error::end_of_stream);
        ec.clear();
        parser.put_eof(ec);
        co_return ec;
      }
      if (ec) co_return ec;
      buffer.commit(n);
      state.drained = n < size;
    }
  }

  // The middleware chain around the router, outermost first: request logger, recoverer,
  // request id, CORS, local-origin guard.
  awaitable<void> handle(Request& req, Response& res, LogEntry& logged) {
    const auto started = std::chrono::steady_clock::now();
    std::exception_ptr failure;
    try {
      const std::string requestID =
          RequestID(req);  // attached for the request's life, read by none
      if (!ApplyCORS(req, res) && !RefuseForeignOrigin(req, res, options_.host)) {
        if (const Route* route = router_.Match(req, res)) {
          if (route->execution == Execution::Worker) {
            co_await asio::co_spawn(
                workers_.get_executor(),
                [&]() -> awaitable<void> {
                  route->handler(req, res);
                  co_return;
                },
                asio::use_awaitable);
          } else {
            route->handler(req, res);
          }
        }
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) recover(req, res, failure);
    logged = {res.status, res.body.size(), std::chrono::steady_clock::now() - started};
  }

  static void recover(const Request& req, Response& res, const std::exception_ptr& failure) {
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    LogLine("panic serving " + req.remote + ": " + req.method + " " + req.target + ": " + what);
    if (req.Header("Connection") == "Upgrade") return;
    std::erase_if(res.headers,
                  [](const auto& h) { return EqualsIgnoreCase(h.first, "Content-Length"); });
    res.status = 500;
    res.body.clear();
  }

  // The general serializer, for the answers that AppendWireHead leaves to it.
  static void toWire(const Request& req, Response& res, int status, unsigned version,
                     bool keepAlive, bhttp::response<bhttp::string_body>& out) {
    out.version(version);
    out.result(static_cast<unsigned>(status));
    std::string_view explicitLength;
    for (const auto& [name, value] : res.headers) {
      if (EqualsIgnoreCase(name, "Content-Length")) {
        explicitLength = value;
        continue;
      }
      out.insert(name, safeValue(value));
    }
    out.set(bhttp::field::date, httpDate());
    if (req.method == "HEAD") {
      if (BodyAllowed(status)) {
        if (!explicitLength.empty()) {
          out.set(bhttp::field::content_length, safeValue(explicitLength));
        } else {
          out.content_length(res.body.size());
        }
      }
    } else if (BodyAllowed(status)) {
      out.content_length(res.body.size());
      out.body() = std::move(res.body);
    }
    out.keep_alive(keepAlive);
  }

  awaitable<void> failRead(tcp::socket& sock, const boost::system::error_code& ec) {
    if (ec == bhttp::error::end_of_stream ||
        ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category()) {
      co_return;  // closed between requests, or a network error: nothing to answer
    }
    if (ec == bhttp::error::header_limit) {
      co_await writeAndLinger(sock, kHeaderTooLarge);
    } else if (ec == bhttp::error::body_limit) {
      co_await writeAndLinger(sock, kBodyTooLarge);
    } else {
      co_await writeAndLinger(sock, kBadRequest);
    }
  }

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
    std::vector<char> sink(64 * 1024);
    std::size_t dropped = 0;
    while (dropped < 4 * kBodyLimit) {
      auto [rec, rn] = co_await sock.async_read_some(asio::buffer(sink), tuple);
      if (rec) break;
      dropped += rn;
    }
    deadline.cancel();
  }

  const ServeOptions& options_;
  const Router& router_;
  asio::thread_pool workers_;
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

// Runs a loop until it runs out of work. While requests keep coming, the thread polls for a short
// while before it sleeps: on a virtual machine, waking a processor that went idle costs tens of
// microseconds, more than serving a request, so a client that sends its next request right after
// reading the answer is met by a thread that is still awake. Between polls the thread yields, so
// that other runnable threads on its processor are not held up.
void runLoop(asio::io_context& loop) {
  constexpr auto kStayAwake = std::chrono::microseconds(200);
  auto lastWork = std::chrono::steady_clock::now();
  for (;;) {
    if (loop.poll() > 0) {
      lastWork = std::chrono::steady_clock::now();
      continue;
    }
    if (loop.stopped()) return;
    if (std::chrono::steady_clock::now() - lastWork < kStayAwake) {
      std::this_thread::yield();
      continue;
    }
    if (loop.run_one() == 0) return;
    lastWork = std::chrono::steady_clock::now();
  }
}

}  // namespace

Error Serve(const ServeOptions& options, const Router& router) {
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
  asio::io_context& io = *loops.front();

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

  Server server(options, router);
  asio::co_spawn(io, server.Accept(acceptor, executors), asio::detached);
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  std::vector<std::thread> threads;
  for (int i = 1; i < ioThreads; ++i) {
    keepRunning.push_back(asio::make_work_guard(*loops[i]));
    threads.emplace_back([loop = loops[i].get()] { runLoop(*loop); });
  }
  runLoop(io);
  for (auto& loop : loops) loop->stop();
  for (auto& t : threads) t.join();
  return Error("listen tcp " + address + ": accept: the listener stopped");
}

}  // namespace kvt::http
