#include "mail/imap/imap_date.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace kvt::mail::imap {
namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // Folding white space and comments (RFC 5322 §3.2.2), nested comments included.
  void skipCFWS() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i_;
      } else if (c == '(') {
        int depth = 0;
        while (i_ < s_.size()) {
          char d = s_[i_++];
          if (d == '\\' && i_ < s_.size()) {
            ++i_;
          } else if (d == '(') {
            ++depth;
          } else if (d == ')' && --depth == 0) {
            break;
          }
        }
      } else {
        break;
      }
    }
  }
  std::optional<int> digits(std::size_t min, std::size_t max, std::size_t* count = nullptr) {
    std::size_t start = i_;
    long v = 0;
    while (i_ < s_.size() && i_ - start < max && s_[i_] >= '0' && s_[i_] <= '9') {
      v = v * 10 + (s_[i_] - '0');
      ++i_;
    }
    if (i_ - start < min) return std::nullopt;
    if (count) *count = i_ - start;
    return static_cast<int>(v);
  }
  std::string_view word() {
    std::size_t start = i_;
    while (i_ < s_.size() &&
           ((s_[i_] >= 'a' && s_[i_] <= 'z') || (s_[i_] >= 'A' && s_[i_] <= 'Z'))) {
      ++i_;
    }
    return s_.substr(start, i_ - start);
  }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int monthNumber(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  std::string l = lower(name);
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (l == kMonths[i]) return static_cast<int>(i) + 1;
  }
  return 0;
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(std::int64_t y, int m) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// RFC 5322 §4.3 obsolete zone names; other letters count as an unknown zone at +0000.
int namedZoneOffset(std::string_view name) {
  std::string z = lower(name);
  if (z == "edt") return -4 * 3600;
  if (z == "est" || z == "cdt") return -5 * 3600;
  if (z == "cst" || z == "mdt") return -6 * 3600;
  if (z == "mst" || z == "pdt") return -7 * 3600;
  if (z == "pst") return -8 * 3600;
  return 0;
}

}  // namespace

TimePoint ParseEnvelopeDate(std::string_view text) {
  const TimePoint zero;
  Scanner s(text);
  s.skipCFWS();
  // An optional day name, with or without its comma.
  if (s.peek() >= 'A') {
    std::string_view day_name = s.word();
    if (day_name.empty()) return zero;
    s.skipCFWS();
    s.eat(',');
    s.skipCFWS();
  }
  auto day = s.digits(1, 2);
  if (!day) return zero;
  s.skipCFWS();
  int month = monthNumber(s.word());
  if (month == 0) return zero;
  s.skipCFWS();
  std::size_t year_digits = 0;
  // Four digits at most: JSON time text has no room for later years.
  auto year_value = s.digits(2, 4, &year_digits);
  if (!year_value || (s.peek() >= '0' && s.peek() <= '9')) return zero;
  std::int64_t year = *year_value;
  if (year_digits == 2) {
    year += year < 50 ? 2000 : 1900;
  } else if (year_digits == 3) {
    year += 1900;
  }
  s.skipCFWS();
  auto hour = s.digits(2, 2);
  if (!hour) return zero;
  s.skipCFWS();
  if (!s.eat(':')) return zero;
  s.skipCFWS();
  auto minute = s.digits(2, 2);
  if (!minute) return zero;
  int second = 0;
  s.skipCFWS();
  if (s.eat(':')) {
    s.skipCFWS();
    auto sec = s.digits(2, 2);
    if (!sec) return zero;
    second = *sec;
    s.skipCFWS();
  }
  int offset = 0;
  if (s.peek() == '+' || s.peek() == '-') {
    bool negative = s.peek() == '-';
    s.eat(negative ? '-' : '+');
    auto hhmm = s.digits(4, 4);
    if (!hhmm) return zero;
    int hh = *hhmm / 100;
    int mm = *hhmm % 100;
    if (hh > 23 || mm > 59) return zero;
    offset = (hh * 60 + mm) * 60 * (negative ? -1 : 1);
  } else {
    std::string_view zone = s.word();
    if (zone.empty()) return zero;
    offset = namedZoneOffset(zone);
  }
  if (*day < 1 || *day > daysInMonth(year, month) || *hour > 23 || *minute > 59 || second > 60) {
    return zero;
  }
  // A leap second at the end of 9999 would roll over into a year of five digits.
  if (year == 9999 && month == 12 && *day == 31 && *hour == 23 && *minute == 59 && second == 60) {
    return zero;
  }
  TimePoint t;
  t.unix_seconds =
      daysFromCivil(year, month, *day) * 86400 + *hour * 3600 + *minute * 60 + second - offset;
  t.nanos = 0;
  t.offset_seconds = offset;
  // A zero offset is written with "Z", as for any time at UTC.
  t.utc = offset == 0;
  return t;
}

}  // namespace kvt::mail::imap
