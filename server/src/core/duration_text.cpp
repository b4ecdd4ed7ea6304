#include "core/duration_text.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace kvt {

namespace {

// Builds the text from its end, in a buffer long enough for the longest duration
// ("-2562047h47m16.854775808s").
class Backwards {
 public:
  void Put(std::string_view s) {
    p_ -= s.size();
    std::memcpy(p_, s.data(), s.size());
  }
  void PutInt(std::uint64_t v) {
    do {
      *--p_ = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
  }
  // Puts the lowest prec digits of v as a fraction, trailing zeros and the point dropped;
  // returns v without those digits.
  std::uint64_t PutFraction(std::uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const auto digit = static_cast<char>('0' + v % 10);
      print = print || digit != '0';
      if (print) *--p_ = digit;
      v /= 10;
    }
    if (print) *--p_ = '.';
    return v;
  }
  std::string Text() const {
    return std::string(p_, static_cast<std::size_t>(buf_ + sizeof buf_ - p_));
  }

 private:
  char buf_[40];
  char* p_ = buf_ + sizeof buf_;
};

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  if (count == 0) return "0s";
  const bool neg = count < 0;
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  Backwards out;
  if (u < 1'000'000'000) {
    // The largest unit that keeps the number at least 1.
    if (u < 1'000) {
      out.Put("ns");
    } else if (u < 1'000'000) {
      out.Put("\u00b5s");
      u = out.PutFraction(u, 3);
    } else {
      out.Put("ms");
      u = out.PutFraction(u, 6);
    }
    out.PutInt(u);
  } else {
    out.Put("s");
    u = out.PutFraction(u, 9);
    out.PutInt(u % 60);
    u /= 60;
    if (u > 0) {
      out.Put("m");
      out.PutInt(u % 60);
      u /= 60;
      if (u > 0) {
        out.Put("h");
        out.PutInt(u);
      }
    }
  }
  if (neg) out.Put("-");
  return out.Text();
}

}  // namespace kvt
