#include "core/duration_text.h"

#include <cstdint>
#include <string_view>

namespace kvt {

namespace {

// The lowest prec digits of v as a fraction, trailing zeros and the point dropped;
// returns v without those digits.
std::uint64_t appendFraction(std::string& tail, std::uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (print) tail.insert(0, "." + digits);
  return v;
}

void prependInt(std::string& tail, std::uint64_t v) { tail.insert(0, std::to_string(v)); }

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  const bool neg = count < 0;
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  std::string text;
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1'000) {
      prec = 0;
      text = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      text = "\u00b5s";
    } else {
      prec = 6;
      text = "ms";
    }
    u = appendFraction(text, u, prec);
    prependInt(text, u);
  } else {
    text = "s";
    u = appendFraction(text, u, 9);
    prependInt(text, u % 60);
    u /= 60;
    if (u > 0) {
      text.insert(0, "m");
      prependInt(text, u % 60);
      u /= 60;
      if (u > 0) {
        text.insert(0, "h");
        prependInt(text, u);
      }
    }
  }
  if (neg) text.insert(0, "-");
  return text;
}

}  // namespace kvt
