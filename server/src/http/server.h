#pragma once
// The HTTP/1.1 server: accepts connections, reads requests (RequestReader), runs them through
// the request logger, the recoverer, CORS, the local-origin guard and the router, and writes the
// answers. Handlers are coroutines on the connection's event loop: a wait on the
// database or a mail server holds no thread. Every wait on a client has a deadline, and the
// bytes of request bodies held at once are capped.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/error.h"
#include "http/router.h"

namespace kvt::http {

// How long a client may keep a connection waiting, and how much of request bodies is held.
struct ConnectionLimits {
  // A complete request header, counted from the connection's start or the header's first bytes.
  std::chrono::milliseconds header{30000};
  std::chrono::milliseconds idle{60000};        // between requests on a kept-alive connection
  std::chrono::milliseconds body_stall{30000};  // each wait for more of a request body
  // A body must be complete within this base plus one second per body_min_rate bytes declared.
  std::chrono::milliseconds body_total{60000};
  std::size_t body_min_rate = 64 * 1024;
  std::chrono::milliseconds write{60000};  // for the client to take an answer
  // Bytes of request bodies held at once across all connections; beyond it new bodies get 503.
  std::size_t bodies_held = 64 * 1024 * 1024;
};

// Asks a running Serve to stop. Request may come from any thread, any number of times, and
// before Serve has started.
class StopSignal {
 public:
  void Request();

 private:
  friend class StopListener;
  std::mutex mu_;
  bool requested_ = false;
  std::function<void()> listener_;
};

struct ServeOptions {
  std::string host;       // configured listen host
  std::int64_t port = 0;  // configured listen port (not checked before listening); 0: any free one
  // Called once the listener is bound, with the port it got (tests listen on port 0).
  std::function<void(int port)> on_listening;
  int io_threads = 0;     // event loops, one thread each; 0: two to four, by the processor count
  ConnectionLimits limits;
  StopSignal* stop = nullptr;
  // Runs once when a stop is asked for, before the requests in flight are waited for: the place
  // to end what would hold them open (waits, streams).
  std::function<void()> on_stop;
  // Other work that a stop lets finish like the requests in flight (mail that is still being
  // stored or signed off); null for none.
  std::function<bool()> work_in_flight;
  // How long requests in flight may still run once a stop is asked for.
  std::chrono::milliseconds drain{5000};
  // Runs once the event loops have stopped, before the work still queued on them is dropped:
  // the place to finish what handlers wait on (the stores).
  std::function<void()> after_loops_stop;
};

// Listens on host:port and serves until the listener fails (its error) or a stop is asked for:
// then it accepts no more connections, lets requests in flight end (options.drain at most),
// closes every connection and returns nullopt.
Status Serve(const ServeOptions& options, const Router& router);

}  // namespace kvt::http
