#pragma once
// Real mail travels with CRLF; the test cases are written with "\n" for reading.
#include <string>

namespace kvt::mail {

inline std::string withCRLF(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace kvt::mail
