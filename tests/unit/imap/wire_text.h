#pragma once
// What the IMAP tests write server answers with, and the ways they cut them.
#include <cstddef>
#include <string>
#include <vector>

namespace kvt::mail::imap {

// "{n}\r\n" and the bytes: a literal as a server sends it.
inline std::string lit(const std::string& bytes) {
  return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes;
}

// Every way of cutting the input: whole, in two at each offset, one byte at a time.
inline std::vector<std::vector<std::string>> splits(const std::string& input) {
  std::vector<std::vector<std::string>> out = {{input}};
  for (std::size_t k = 0; k <= input.size(); ++k)
    out.push_back({input.substr(0, k), input.substr(k)});
  std::vector<std::string> bytes;
  for (char c : input) bytes.emplace_back(1, c);
  out.push_back(bytes);
  return out;
}

}  // namespace kvt::mail::imap
