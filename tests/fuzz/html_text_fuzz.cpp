// The plain-text version of any HTML: valid UTF-8 in gives valid UTF-8 out, never more than one
// blank line in a row, no blank line first, and a text that is not empty ends with one line end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "json/utf8.h"
#include "mail/mime/html_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string html =
      kvt::json::ToValidUTF8(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string text = kvt::mail::HTMLToText(html);
  KVT_CHECK(kvt::json::ToValidUTF8(text) == text);
  KVT_CHECK(text.find("\n\n\n") == std::string::npos);
  if (text.empty()) return 0;
  KVT_CHECK(text.front() != '\n');
  KVT_CHECK(text.back() == '\n');
  KVT_CHECK(text.size() == 1 || text[text.size() - 2] != '\n');
  return 0;
}
