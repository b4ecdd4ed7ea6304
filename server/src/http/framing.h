#pragma once
// How a request's body is delimited, checked before the body is read. A request whose framing
// two parties could read differently is refused, so that no body is ever taken for a request.
#include <string_view>
#include <vector>

namespace kvt::http {

// RFC 9112 §6.1 and §6.3: a request's Transfer-Encoding must be exactly one "chunked" (the
// only coding this server decodes); anything else ("xchunked", "identity", "gzip, chunked",
// "chunked, chunked", an empty value) is answered 400 and the connection closed. HTTP/1.0 has
// no transfer codings at all. values: every Transfer-Encoding field of the request, in order.
bool TransferEncodingAcceptable(const std::vector<std::string_view>& values, unsigned version);

}  // namespace kvt::http
