#include "http/framing.h"

#include "http/text.h"

namespace kvt::http {

bool TransferEncodingAcceptable(const std::vector<std::string_view>& values, unsigned version) {
  if (values.empty()) return true;
  if (version < 11) return false;
  int codings = 0;
  bool chunked = false;
  for (std::string_view value : values) {
    while (!value.empty()) {
      const auto comma = value.find(',');
      std::string_view coding = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
        coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
        coding.remove_suffix(1);
      if (coding.empty()) continue;  // empty list elements are allowed and ignored
      ++codings;
      chunked = EqualsIgnoreCase(coding, "chunked");
    }
  }
  return codings == 1 && chunked;
}

}  // namespace kvt::http
