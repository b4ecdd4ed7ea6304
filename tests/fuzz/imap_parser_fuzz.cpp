// Server responses of any shape: the parser must answer complete, need-more or error, never
// crash, and take no more bytes than it was given. The first byte picks a chunk size, so the
// same bytes are also tried cut into pieces.
#include <cstddef>
#include <cstdint>

#include "mail/imap_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 16;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const std::size_t n = size - 1;
  kvt::mail::imap::ResponseParser parser;
  std::size_t at = 0;
  while (at < n) {
    std::size_t piece = chunk < n - at ? chunk : n - at;
    auto o = parser.Consume(bytes + at, piece);
    if (o.used > piece) __builtin_trap();
    at += o.used;
    if (o.state == kvt::mail::imap::ResponseParser::State::Error) break;
    if (o.state == kvt::mail::imap::ResponseParser::State::Complete) parser.Take();
  }
  return 0;
}
