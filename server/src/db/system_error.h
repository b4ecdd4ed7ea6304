#pragma once
// The system's text for an errno value, in the lower-case form used inside error chains
// ("mkdir db: permission denied").
#include <string>
#include <system_error>

namespace kvt::db {

inline std::string SystemMessage(int errnum) {
  std::string text = std::generic_category().message(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace kvt::db
