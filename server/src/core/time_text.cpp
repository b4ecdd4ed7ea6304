/*
 * Turns points in time into text and back without the C library's calendar, except for the log
 * prefix, which takes local calendar fields from the platform layer. The formatters shift the UTC
 * seconds by the zone offset, split them into calendar fields and append fraction and zone. The
 * two parsers run a Scanner over the text into a Parsed, check the ranges, and subtract the offset
 * to get back to UTC seconds. Stored text is read leniently and falls back to the zero time, while
 * RFC 3339 input is refused with nullopt.
 */
#include "core/time_text.h"

#include <cstdio>

#include "platform/platform.h"

namespace kvt {

namespace {

// Proleptic Gregorian calendar arithmetic (H. Hinnant's algorithms); valid for year 1 and
// earlier, unlike timegm on some platforms.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last, so
  // month lengths before it never depend on the year.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are moved down first: year -1 gives -400 /
  // 400 = era -1, and yoe stays within 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Months count from March = 0. The -3 wraps as unsigned and the sum wraps back. 1 January is
  // month 10: (1530 + 2) / 5 + 1 - 1 = day 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the day number of 1970-01-01 counted from
  // 0000-03-01, so that date yields 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

// The inverse of daysFromCivil, with the time of day split off first.
Civil civilFromSeconds(std::int64_t s) {
  std::int64_t days = s / 86400;
  std::int64_t rem = s % 86400;
  // Times before 1970 need a floor: -1 second gives day 0, remainder -1, corrected to day -1 and
  // 86399, which is 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  // Removes the leap days gathered so far before dividing by 365; otherwise the last days of a
  // later year would spill into the next one.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  return Civil{y,
               m,
               d,
               static_cast<unsigned>(rem / 3600),
               static_cast<unsigned>(rem % 3600 / 60),
               static_cast<unsigned>(rem % 60)};
}

bool isLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned daysIn(unsigned month, std::int64_t year) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// The utc flag wins over a stored offset, so digits and zone suffix agree as long as both come
// from here.
std::int32_t effectiveOffset(const TimePoint& t) { return t.utc ? 0 : t.offset_seconds; }

void appendDateTime(std::string& out, const TimePoint& t, char sep) {
  const Civil c = civilFromSeconds(t.unix_seconds + effectiveOffset(t));
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u%c%02u:%02u:%02u", static_cast<long long>(c.year),
                c.month, c.day, sep, c.hour, c.minute, c.second);
  out += buf;
}

void appendFraction(std::string& out, std::int32_t nanos) {
  // Whole seconds get no fraction at all. Past this check some digit is nonzero, so the trimming
  // loop below stops before the point: 500000000 becomes .5.
  if (nanos <= 0) return;
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09d", nanos);
  std::string_view f(buf);
  while (f.back() == '0') f.remove_suffix(1);
  out += f;
}

void appendNumericOffset(std::string& out, std::int32_t offset) {
  std::int32_t minutes = offset / 60;
  char sign = '+';
  // The sign comes off before the split so that quotient and remainder are both non-negative:
  // -5400 seconds is -90 minutes, written -01:30.
  if (minutes < 0) {
    sign = '-';
    minutes = -minutes;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, minutes / 60, minutes % 60);
  out += buf;
}

void appendRFC3339Zone(std::string& out, const TimePoint& t) {
  const std::int32_t off = effectiveOffset(t);
  if (off == 0) {
    out += 'Z';
  } else {
    appendNumericOffset(out, off);
  }
}

TimePoint now(bool local) {
  const platform::WallTime wall = platform::Now();
  TimePoint t;
  t.unix_seconds = wall.seconds;
  t.nanos = wall.nanos;
  if (local) {
    t.offset_seconds = platform::LocalOffsetSeconds(wall.seconds);
    t.utc = false;
  }
  return t;
}

// A cursor over the stored text; each reader consumes on success only.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool done() const { return pos_ == s_.size(); }
  bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }
  bool digit(std::size_t k = 0) const {
    return pos_ + k < s_.size() && s_[pos_ + k] >= '0' && s_[pos_ + k] <= '9';
  }
  // Exactly n digits.
  bool fixed(std::size_t n, int& out) {
    // Collected in a local so that a failure midway leaves both the position and out untouched.
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (!digit(k)) return false;
      v = v * 10 + (s_[pos_ + k] - '0');
    }
    pos_ += n;
    out = v;
    return true;
  }
  // One or two digits (the hour of the layouts may be written without its leading zero).
  bool oneOrTwo(int& out) {
    if (!digit()) return false;
    return fixed(digit(1) ? 2 : 1, out);
  }
  // "." or "," followed by at least one digit; digits beyond the ninth are read and dropped.
  bool fraction(std::int32_t& nanos) {
    if (!(peek('.') || peek(',')) || !digit(1)) return false;
    ++pos_;
    std::int32_t v = 0;
    int n = 0;
    while (digit()) {
      if (n < 9) {
        v = v * 10 + (s_[pos_] - '0');
        ++n;
      }
      ++pos_;
    }
    // Scales short fractions up to nanoseconds: .5 reads 5 with n = 1, and eight more steps make
    // 500000000.
    for (; n < 9; ++n) v *= 10;
    nanos = v;
    return true;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// The defaults stand for whatever the text omits: a date alone means midnight at offset zero.
struct Parsed {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::int32_t nanos = 0;
  std::int32_t offset = 0;
};

bool validDate(const Parsed& p) {
  return p.month >= 1 && p.month <= 12 && p.day >= 1 &&
         static_cast<unsigned>(p.day) <= daysIn(static_cast<unsigned>(p.month), p.year);
}

// Layouts, first fit wins: "date time[.frac]offset", "date time[.frac]", "date hh:mm", "date"
// (date and time separated by a blank or "T"). They are mutually exclusive on a full match,
// so one pass that requires the whole text to be consumed reads the same.
bool parseLayouts(std::string_view text, Parsed& p) {
  Scanner sc(text);
  if (!sc.fixed(4, p.year) || !sc.eat('-') || !sc.fixed(2, p.month) || !sc.eat('-') ||
      !sc.fixed(2, p.day)) {
    return false;
  }
  // Checked before any return of true, since daysIn indexes its table by month and the callers do
  // not check the date again.
  if (!validDate(p)) return false;
  if (sc.done()) return true;
  if (!sc.eat(' ') && !sc.eat('T')) return false;
  if (!sc.oneOrTwo(p.hour) || !sc.eat(':') || !sc.fixed(2, p.minute)) return false;
  if (p.hour > 23 || p.minute > 59) return false;
  if (sc.done()) return true;  // hours and minutes only
  if (!sc.eat(':') || !sc.fixed(2, p.second) || p.second > 59) return false;
  // The result is ignored because the fraction is optional. A point without digits stays unread
  // and fails the sign test below.
  sc.fraction(p.nanos);
  if (sc.done()) return true;
  int sign = 0;
  if (sc.eat('+')) {
    sign = 1;
  } else if (sc.eat('-')) {
    sign = -1;
  } else {
    return false;
  }
  int oh = 0, om = 0;
  if (!sc.fixed(2, oh) || !sc.eat(':') || !sc.fixed(2, om) || !sc.done()) return false;
  if (oh > 24 || om > 60) return false;
  p.offset = sign * (oh * 3600 + om * 60);
  return true;
}

}  // namespace

TimePoint NowUTC() { return now(false); }
TimePoint NowLocal() { return now(true); }

std::string FormatRFC3339(const TimePoint& t) {
  std::string out;
  appendDateTime(out, t, 'T');
  appendFraction(out, t.nanos);
  appendRFC3339Zone(out, t);
  return out;
}

std::string FormatRFC3339Seconds(const TimePoint& t) {
  std::string out;
  appendDateTime(out, t, 'T');
  appendRFC3339Zone(out, t);
  return out;
}

std::string FormatStoredTime(const TimePoint& t) {
  std::string out;
  appendDateTime(out, t, ' ');
  appendFraction(out, t.nanos);
  appendNumericOffset(out, effectiveOffset(t));
  return out;
}

TimePoint ParseStoredTime(std::string_view text) {
  // A text without an offset is read as UTC, so the Z can simply go; the layouts themselves know
  // only numeric offsets.
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  Parsed p;
  // A failed parse may have filled some fields of p, so it is dropped whole.
  if (!parseLayouts(text, p)) return TimePoint{};
  TimePoint t;
  const std::int64_t days =
      daysFromCivil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day));
  // Local time minus offset gives UTC: 18:05 at +01:00 is stored as 17:05.
  t.unix_seconds = days * 86400 + p.hour * 3600 + p.minute * 60 + p.second - p.offset;
  t.nanos = p.nanos;
  t.offset_seconds = p.offset;
  // An explicit +00:00 also counts as UTC, so FormatRFC3339 writes it back as Z.
  t.utc = p.offset == 0;
  return t;
}

std::optional<TimePoint> ParseRFC3339(std::string_view text) {
  Scanner sc(text);
  Parsed p;
  if (!sc.fixed(4, p.year) || !sc.eat('-') || !sc.fixed(2, p.month) || !sc.eat('-') ||
      !sc.fixed(2, p.day) || !validDate(p)) {
    return std::nullopt;
  }
  if (!sc.eat('T') && !sc.eat('t')) return std::nullopt;
  if (!sc.fixed(2, p.hour) || !sc.eat(':') || !sc.fixed(2, p.minute) || !sc.eat(':') ||
      !sc.fixed(2, p.second) || p.hour > 23 || p.minute > 59 || p.second > 59) {
    return std::nullopt;
  }
  // Only a point may open the fraction here; a comma, which fraction itself would take, is left
  // over and fails as a zone.
  if (sc.peek('.') && !sc.fraction(p.nanos)) return std::nullopt;
  if (!sc.eat('Z') && !sc.eat('z')) {
    const int sign = sc.eat('+') ? 1 : sc.eat('-') ? -1 : 0;
    int oh = 0, om = 0;
    if (sign == 0 || !sc.fixed(2, oh) || !sc.eat(':') || !sc.fixed(2, om) || oh > 23 || om > 59)
      return std::nullopt;
    p.offset = sign * (oh * 3600 + om * 60);
  }
  if (!sc.done()) return std::nullopt;
  // The offset goes into the instant only: the result keeps utc = true and is formatted with Z,
  // whatever zone the input named.
  TimePoint t;
  const std::int64_t days =
      daysFromCivil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day));
  t.unix_seconds = days * 86400 + p.hour * 3600 + p.minute * 60 + p.second - p.offset;
  t.nanos = p.nanos;
  return t;
}

std::string LogTimestampPrefix() {
  const std::tm lt = platform::LocalCalendar(platform::Now().seconds);
  char buf[80];
  // std::tm counts years from 1900 and months from 0.
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", lt.tm_year + 1900, lt.tm_mon + 1,
                lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  return buf;
}

}  // namespace kvt
