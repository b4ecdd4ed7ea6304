#pragma once
// The HTTP/1.1 server: accepts connections, reads requests, runs them through the request
// logger, the recoverer, the request-id step, CORS, the local-origin guard and the router, and
// writes the answers. Handlers that may wait on the database or a mail server run on a worker
// pool, so that the connection threads never block.
#include <cstdint>
#include <string>

#include "core/error.h"
#include "http/router.h"

namespace kvt::http {

struct ServeOptions {
  std::string host;       // configured listen host
  std::int64_t port = 0;  // configured listen port (not checked before listening)
  int io_threads = 0;     // event loops, one thread each; 0: two to four, by the processor count
  int worker_threads = 32;
};

// Listens on host:port and serves until the listener fails; returns only with the error.
Error Serve(const ServeOptions& options, const Router& router);

}  // namespace kvt::http
