// Mailbox names in modified UTF-7: a name that decodes encodes back to the very bytes the server
// sent, and any UTF-8 name encodes to printable ASCII that decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "json/utf8.h"
#include "mail/mime/mime_walk.h"

namespace {

bool isValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = kvt::json::ValidUTF8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const std::optional<std::string> decoded = kvt::mail::DecodeMailboxName(input)) {
    KVT_CHECK(isValidUTF8(*decoded));
    KVT_CHECK(kvt::mail::EncodeMailboxName(*decoded) == input);
  }

  const std::string wire = kvt::mail::EncodeMailboxName(input);
  for (char c : wire) KVT_CHECK(c >= 0x20 && c < 0x7F);
  const std::optional<std::string> back = kvt::mail::DecodeMailboxName(wire);
  KVT_CHECK(back.has_value());
  if (isValidUTF8(input)) KVT_CHECK(*back == input);
  return 0;
}
