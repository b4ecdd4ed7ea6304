// The answer head writer: whatever values a handler puts in its headers (some carry text from
// the request, such as a redirect's query), the head reads back with Beast's parser as one
// answer with the same status, the same values (line breaks made blanks) and the body.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/wire.h"

namespace {

namespace bhttp = boost::beast::http;

// Names that handlers set; the values are the fuzzed part.
constexpr const char* kNames[] = {"Content-Type", "Location", "Vary",         "ETag",
                                  "Allow",        "Link",     "X-Request-Id", "Content-Range"};

// What the writer makes of a value: blanks and breaks trimmed, inner breaks as blanks.
std::string expected(std::string_view v) {
  auto edge = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; };
  while (!v.empty() && edge(v.front())) v.remove_prefix(1);
  while (!v.empty() && edge(v.back())) v.remove_suffix(1);
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

// Text from a request has passed Beast's parser, which refuses control characters other than
// tab in fields and the target; CR, LF and NUL stay, as the writer itself must remove them.
std::string requestText(std::string s) {
  for (char& c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t' && c != '\r' && c != '\n' && c != '\0') || u == 0x7f) c = '?';
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const int status = in.ConsumeIntegralInRange<int>(90, 1000);
  const bool head = in.ConsumeBool();
  const unsigned version = in.ConsumeBool() ? 11 : 10;
  const bool keepAlive = in.ConsumeBool();
  kvt::http::Response res;
  const std::size_t fields = in.ConsumeIntegralInRange<std::size_t>(0, 18);
  for (std::size_t i = 0; i < fields; ++i) {
    res.headers.emplace_back(in.PickValueInArray(kNames),
                             requestText(in.ConsumeRandomLengthString(300)));
  }
  res.body = in.ConsumeRemainingBytesAsString();

  std::string wire;
  if (!kvt::http::AppendWireHead(wire, status, res, head, version, keepAlive,
                                 "Tue, 15 Dec 2026 13:03:22 GMT")) {
    KVT_CHECK(wire.empty());
    return 0;
  }
  KVT_CHECK(status >= 100 && status <= 999);
  const bool withBody = !head && kvt::http::BodyAllowed(status);
  if (withBody) wire += res.body;

  bhttp::response_parser<bhttp::string_body> parser;
  parser.eager(true);
  parser.body_limit(boost::none);
  if (head || !kvt::http::BodyAllowed(status)) parser.skip(true);
  boost::beast::error_code ec;
  const std::size_t used = parser.put(boost::asio::buffer(wire), ec);
  KVT_CHECK(!ec && parser.is_done() && used == wire.size());
  const auto& msg = parser.get();
  KVT_CHECK(msg.result_int() == static_cast<unsigned>(status));
  KVT_CHECK(msg.version() == version);
  KVT_CHECK(msg.keep_alive() == keepAlive);
  if (withBody) KVT_CHECK(msg.body() == res.body);

  // Every value arrives as the writer promised, in order among fields of its name.
  for (const char* name : kNames) {
    std::vector<std::string> sent;
    for (const auto& [k, v] : res.headers)
      if (k == name) sent.push_back(expected(v));
    std::vector<std::string> got;
    for (const auto& f : msg)
      if (f.name_string() == name) got.emplace_back(f.value());
    KVT_CHECK(sent == got);
  }
  return 0;
}
