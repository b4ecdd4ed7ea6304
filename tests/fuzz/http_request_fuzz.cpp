// A request as bytes from the network: Beast's parser with the server's header and body limits
// and its bounded buffer of unparsed bytes, fed in pieces as the socket gives them; the framing
// check once the header is in; then the server's own checks (version, one Host, a readable
// target), the middleware, the router and the handler, as the server runs them.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "http/chain.h"
#include "http/framing.h"
#include "http/router.h"
#include "http/target.h"
#include "run_handler.h"

namespace {

namespace bhttp = boost::beast::http;
using namespace kvt::http;

// The limits of the server (http/server.cpp): the header, the body, and the buffer of unparsed
// bytes (a header, or chunk lines and the trailer of a chunked body).
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::uint64_t kBodyLimit = 10 * 1024 * 1024;
constexpr std::size_t kUnparsedLimit = kHeaderLimit + 4096;

const Router& router() {
  static const Router r = [] {
    Router r;
    auto answer = [](const Request& req) -> kvt::Task<Response> {
      for (const auto& [name, value] : req.path_params) KVT_CHECK(!value.empty());
      (void)req.Query("page");
      (void)req.Query("page_size");
      Response res;
      res.status = 200;
      co_return res;
    };
    r.Handle("GET", "/server/mail-accounts", answer);
    r.Handle("POST", "/server/mail-accounts", answer);
    r.Handle("GET", "/server/mail-accounts/{id}", answer);
    r.Handle("GET", "/server/mail-accounts/{id}/emails/{emailId}", answer, OnDisconnect::Cancel);
    r.Handle("GET", "/api/status", answer);
    r.Handle("POST", "/api/mails/send", answer, OnDisconnect::Cancel);
    r.Fallback(answer);
    return r;
  }();
  return r;
}

// The framing check made once the header is in; false when the server answers 400.
bool framingAcceptable(const bhttp::request_parser<bhttp::string_body>& parser) {
  const auto& h = parser.get();
  std::vector<std::string_view> codings;
  for (auto [it, end] = h.equal_range(bhttp::field::transfer_encoding); it != end; ++it)
    codings.push_back(it->value());
  if (!TransferEncodingAcceptable(codings, h.version())) return false;
  // What is let through is framed the same way by Beast: chunked exactly when a coding was
  // named, and never both chunked and by a length.
  KVT_CHECK(parser.chunked() == !codings.empty());
  if (!codings.empty()) KVT_CHECK(h.version() == 11 && !parser.content_length().has_value());
  return true;
}

// One request through the chain after the parser; false when the server would answer 400/505.
bool serve(const Chain& chain, const bhttp::request<bhttp::string_body>& msg) {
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
  req.version = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : msg) req.headers.emplace_back(f.name_string(), f.value());
  req.body = msg.body();
  KVT_CHECK(req.body.size() <= kBodyLimit);

  Response res;
  if (const Route* route = chain.Prepare(req, res)) res = RunHandler(*route, req);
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
  boost::beast::flat_buffer input(kUnparsedLimit);  // what the socket has given, not yet parsed
  static const Chain chain(router(), "127.0.0.10");

  // Requests follow one another on a keep-alive connection, each with a fresh parser.
  while (true) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    parser.eager(false);  // the header first, then the framing check, then the body
    bool checked = false;
    boost::beast::error_code ec;
    while (!parser.is_done()) {
      if (parser.is_header_done() && !checked) {
        if (!framingAcceptable(parser)) return 0;  // 400, closed
        checked = true;
        parser.eager(true);
      }
      if (input.size() > 0) {
        std::size_t used = 0;
        try {
          used = parser.put(input.data(), ec);
        } catch (const std::length_error&) {
          return 0;  // a field too long to hold: 431, closed
        }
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
      const std::size_t room = input.max_size() - input.size();
      if (room == 0) return 0;  // unparsed bytes beyond the buffer: 431, closed
      const std::size_t n = std::min({piece, total - delivered, room});
      input.commit(
          boost::asio::buffer_copy(input.prepare(n), boost::asio::buffer(bytes + delivered, n)));
      delivered += n;
    }
    if (!checked && !framingAcceptable(parser)) return 0;
    const bool keepAlive = parser.get().keep_alive();
    if (!serve(chain, parser.get()) || !keepAlive) return 0;
  }
}
