// libFuzzer target: body extraction and header decoding must take any bytes without failing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail/mime/encoded_words.h"
#include "mail/mime/mime.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  kvt::mail::parseMIMEMessage(input);
  kvt::mail::DecodeHeaderText(input);
  return 0;
}
