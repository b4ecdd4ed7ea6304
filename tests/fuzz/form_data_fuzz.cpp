// multipart/form-data bodies: the first line is the Content-Type, the rest the body. The parts
// are the same whether the body comes whole or cut in two anywhere, and none exceeds the limits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/form_data.h"

namespace {

std::string describe(const kvt::Result<std::vector<kvt::http::FormPart>>& r) {
  if (!r) return "error: " + r.error().Text();
  std::string out;
  for (const auto& p : *r) {
    out += std::to_string(p.name.size()) + ":" + p.name + (p.filename ? "f" + *p.filename : "-") +
           std::to_string(p.content_type.size()) + ":" + p.content_type +
           std::to_string(p.value.size()) + ":" + p.value;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto nl = text.find('\n');
  const std::string_view type = nl == std::string_view::npos ? text : text.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);

  const auto boundary = kvt::http::FormDataBoundary(type);
  if (boundary) KVT_CHECK(!boundary->empty() && boundary->size() <= 70);
  const std::string b = boundary.value_or("boundary");

  const auto whole = kvt::http::ParseFormData(body, b);
  if (whole) KVT_CHECK(whole->size() <= kvt::http::FormDataParser::kMaxParts);
  const std::string want = describe(whole);
  // The cut point comes from the body's own length, so every offset is reached across inputs.
  const std::size_t cut = body.empty() ? 0 : (body.size() * 7919 + type.size()) % (body.size() + 1);
  kvt::http::FormDataParser parser(b);
  parser.Feed(body.substr(0, cut));
  parser.Feed(body.substr(cut));
  KVT_CHECK(describe(parser.Finish()) == want);
  return 0;
}
