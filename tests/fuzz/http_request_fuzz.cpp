// A request as bytes from the network: Beast's parser with the server's header and body limits,
// fed in pieces as the socket gives them, then the server's own framing checks (version, one
// Host, a readable target), the middleware and the router, as the server runs them.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "http/middleware.h"
#include "http/router.h"
#include "http/target.h"

namespace {

namespace bhttp = boost::beast::http;
using namespace kvt::http;

// The limits of the server (http/server.cpp).
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::uint64_t kBodyLimit = 10 * 1024 * 1024;

const Router& router() {
  static const Router r = [] {
    Router r;
    auto answer = [](const Request& req, Response& res) {
      for (const auto& [name, value] : req.path_params) KVT_CHECK(!value.empty());
      (void)req.Query("page");
      (void)req.Query("page_size");
      res.status = 200;
    };
    r.Handle("GET", "/server/mail-accounts", answer);
    r.Handle("POST", "/server/mail-accounts", answer);
    r.Handle("GET", "/server/mail-accounts/{id}", answer);
    r.Handle("GET", "/server/mail-accounts/{id}/emails/{emailId}", answer);
    r.Handle("GET", "/api/status", answer);
    r.Handle("POST", "/api/mails/send", answer);
    r.Fallback(answer);
    return r;
  }();
  return r;
}

// One request through the chain after the parser; false when the server would answer 400/505.
bool serve(const bhttp::request<bhttp::string_body>& msg) {
  if (msg.version() != 10 && msg.version() != 11) return false;
  const std::size_t hosts = msg.count(bhttp::field::host);
  TargetParts parts;
  if ((msg.version() == 11 && hosts == 0) || hosts > 1 || !SplitTarget(msg.target(), parts)) {
    return false;
  }
  Request req;
  req.method.assign(msg.method_string());
  req.target.assign(msg.target());
  req.raw_path = parts.raw_path;
  req.path = parts.path;
  req.query = parts.query;
  for (const auto& f : msg) req.headers.emplace_back(f.name_string(), f.value());
  req.body = msg.body();
  KVT_CHECK(req.body.size() <= kBodyLimit);

  Response res;
  (void)RequestID(req);
  if (!ApplyCORS(req, res) && !RefuseForeignOrigin(req, res, "127.0.0.10")) {
    if (const Route* route = router().Match(req, res)) route->handler(req, res);
  }
  KVT_CHECK(res.status >= 100 && res.status <= 599);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks how many bytes each read gives: 1..64, or everything at once.
  const std::size_t piece = data[0] < 192 ? 1 + data[0] % 64 : size;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const std::size_t total = size - 1;
  std::size_t delivered = 0;
  boost::beast::flat_buffer input;  // what the socket has given so far

  // Requests follow one another on a keep-alive connection, each with a fresh parser.
  while (true) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    parser.eager(true);
    boost::beast::error_code ec;
    while (!parser.is_done()) {
      if (input.size() > 0) {
        const std::size_t used = parser.put(input.data(), ec);
        KVT_CHECK(used <= input.size());
        input.consume(used);
        if (ec && ec != bhttp::error::need_more) return 0;  // answered 400/413/431, closed
        ec = {};
        if (used > 0) continue;
      }
      if (delivered == total) {
        if (parser.got_some()) parser.put_eof(ec);
        if (ec || !parser.is_done()) return 0;
        break;
      }
      const std::size_t n = std::min(piece, total - delivered);
      input.commit(
          boost::asio::buffer_copy(input.prepare(n), boost::asio::buffer(bytes + delivered, n)));
      delivered += n;
    }
    const bool keepAlive = parser.get().keep_alive();
    if (!serve(parser.get()) || !keepAlive) return 0;
  }
}
