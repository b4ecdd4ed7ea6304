// Server responses of any shape: the parser must answer complete, need-more or error, never
// crash, and take no more bytes than it was given. The first byte picks a chunk size, so the
// same bytes are also tried cut into pieces; its top bit hands the literals of BODY[...] items to
// a sink instead, as an attachment download does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail/imap/imap_parser.h"

namespace {

class CountingSink : public kvt::mail::imap::LiteralSink {
 public:
  bool Accept(std::string_view line) override {
    return line.find("BODY[") != std::string_view::npos;
  }
  void Write(std::string_view bytes) override { taken += bytes.size(); }
  std::size_t taken = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 16;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const std::size_t n = size - 1;
  kvt::mail::imap::ResponseParser parser;
  CountingSink sink;
  if (data[0] & 0x80) parser.DivertLiterals(&sink);
  std::size_t at = 0;
  while (at < n) {
    std::size_t piece = chunk < n - at ? chunk : n - at;
    auto o = parser.Consume(bytes + at, piece);
    if (o.used > piece) __builtin_trap();
    at += o.used;
    if (o.state == kvt::mail::imap::ResponseParser::State::Error) break;
    if (o.state == kvt::mail::imap::ResponseParser::State::Complete) parser.Take();
  }
  // A diverted byte is a byte of the input, handed over once.
  if (sink.taken > n) __builtin_trap();
  return 0;
}
