// Content-Type values with RFC 2231 parameters (continuations, charsets, percent escapes), and
// charset conversion of any bytes in any charset name: the first line names a charset, the
// rest is the value and the bytes to convert.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "json/utf8.h"
#include "mail/mime/encoded_words.h"
#include "mail/mime/mime_parts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto nl = text.find('\n');
  const std::string_view charset =
      nl == std::string_view::npos ? std::string_view{} : text.substr(0, nl);
  const std::string_view value = nl == std::string_view::npos ? text : text.substr(nl + 1);

  if (auto media = kvt::mail::ParseMediaType(value)) {
    // Names come out in lower case, the type as "type/subtype".
    KVT_CHECK(media->type.find('/') != std::string::npos);
    for (char c : media->type) KVT_CHECK(!(c >= 'A' && c <= 'Z'));
    for (const auto& [name, param] : media->params) {
      for (char c : name) KVT_CHECK(!(c >= 'A' && c <= 'Z'));
      KVT_CHECK(media->Param(name) == param);
    }
  }

  // A failed conversion leaves the bytes as they were.
  std::string bytes(value);
  if (!kvt::mail::ConvertToUTF8(bytes, charset)) KVT_CHECK(bytes == value);
  (void)kvt::mail::ToUTF8(value, charset);

  // The same bytes as an encoded word in that charset, and as a header of encoded words.
  const std::string word = "=?" + std::string(charset) + "?Q?" + std::string(value) + "?=";
  (void)kvt::mail::DecodeHeaderText(word);
  (void)kvt::mail::DecodeHeaderText(value);
  return 0;
}
