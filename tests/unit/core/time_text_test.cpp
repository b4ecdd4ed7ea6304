/*
 * Checks the conversion between points in time and their texts in both directions: writing RFC
 * 3339 and the stored form, lenient reading of stored times and strict reading of RFC 3339. A
 * TimePoint holds the instant in unix_seconds and nanos, while offset_seconds shifts the clock
 * time that is written. The two readers treat bad text differently: ParseStoredTime gives the zero
 * time, ParseRFC3339 gives nullopt. The tests of the current time compare it with the time zone of
 * the process.
 */
#include "core/time_text.h"

#include <gtest/gtest.h>
#include <time.h>

#include <regex>

namespace kvt {
namespace {

constexpr std::int64_t k20250131T170509Z = 1738343109;

// unix_seconds is the instant itself and is not moved by the offset. The utc flag follows from a
// zero offset, so a test of a local zone at offset zero has to clear it afterwards.
TimePoint At(std::int64_t unix_seconds, std::int32_t nanos = 0, std::int32_t offset = 0) {
  TimePoint t;
  t.unix_seconds = unix_seconds;
  t.nanos = nanos;
  t.offset_seconds = offset;
  t.utc = offset == 0;
  return t;
}

struct FormatCase {
  TimePoint t;
  const char* rfc3339;
  // The fraction is cut off, not rounded: 09.5218 is written as 09.
  const char* rfc3339_seconds;
  const char* stored;
};

TEST(TimeText, FormatsEveryForm) {
  // The offset is added to the instant for display: 17:05:09 UTC at -(5 * 3600 + 30 * 60) = -19800
  // seconds reads 11:35:09-05:30. Fractions lose their trailing zeros, so 500000000 ns is ".5",
  // and a default TimePoint is the first day of year 1.
  const FormatCase cases[] = {
      {At(k20250131T170509Z), "2025-01-31T17:05:09Z", "2025-01-31T17:05:09Z",
       "2025-01-31 17:05:09+00:00"},
      {At(k20250131T170509Z, 500000000), "2025-01-31T17:05:09.5Z", "2025-01-31T17:05:09Z",
       "2025-01-31 17:05:09.5+00:00"},
      {At(k20250131T170509Z, 123456000, 3600), "2025-01-31T18:05:09.123456+01:00",
       "2025-01-31T18:05:09+01:00", "2025-01-31 18:05:09.123456+01:00"},
      {At(k20250131T170509Z, 521800000, 3600), "2025-01-31T18:05:09.5218+01:00",
       "2025-01-31T18:05:09+01:00", "2025-01-31 18:05:09.5218+01:00"},
      {At(k20250131T170509Z, 1, -(5 * 3600 + 30 * 60)), "2025-01-31T11:35:09.000000001-05:30",
       "2025-01-31T11:35:09-05:30", "2025-01-31 11:35:09.000000001-05:30"},
      // The day changes with the offset.
      {At(k20250131T170509Z, 0, 9 * 3600), "2025-02-01T02:05:09+09:00", "2025-02-01T02:05:09+09:00",
       "2025-02-01 02:05:09+09:00"},
      {At(951782400), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z", "2000-02-29 00:00:00+00:00"},
      {TimePoint{}, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01 00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.rfc3339);
    EXPECT_EQ(FormatRFC3339Seconds(c.t), c.rfc3339_seconds);
    EXPECT_EQ(FormatStoredTime(c.t), c.stored);
  }
}

// The "Z" depends on the offset being zero, not on the utc flag; the stored form writes +00:00 in
// either case.
TEST(TimeText, LocalTimeWithZeroOffsetIsWrittenWithZ) {
  TimePoint t = At(k20250131T170509Z);
  t.utc = false;
  EXPECT_EQ(FormatRFC3339(t), "2025-01-31T17:05:09Z");
  EXPECT_EQ(FormatStoredTime(t), "2025-01-31 17:05:09+00:00");
}

struct ParseCase {
  const char* stored;
  const char* rfc3339;  // how the time read back is written as JSON
};

TEST(TimeText, ReadsStoredTimesInEveryLayout) {
  // The reader takes a space or "T" between date and time, a comma as the decimal sign and a
  // one-digit hour, but no offset without a colon and none after a time lacking seconds. Text
  // without an offset counts as UTC.
  const ParseCase cases[] = {
      // What SQLite stamps: UTC to the second.
      {"2025-01-31 17:05:09", "2025-01-31T17:05:09Z"},
      {"2025-01-31T17:05:09", "2025-01-31T17:05:09Z"},
      {"2025-01-31 17:05:09Z", "2025-01-31T17:05:09Z"},
      {"2025-01-31T17:05:09Z", "2025-01-31T17:05:09Z"},
      // What the program binds: local time with fraction and offset.
      {"2025-01-31 18:05:09.5218+01:00", "2025-01-31T18:05:09.5218+01:00"},
      {"2025-01-31T18:05:09.5218+01:00", "2025-01-31T18:05:09.5218+01:00"},
      {"2025-01-31 18:05:09+01:00", "2025-01-31T18:05:09+01:00"},
      {"2025-01-31 11:35:09.000000001-05:30", "2025-01-31T11:35:09.000000001-05:30"},
      {"2025-01-31 17:05:09+00:00", "2025-01-31T17:05:09Z"},
      {"2025-01-31 17:05:09-00:00", "2025-01-31T17:05:09Z"},
      {"2025-01-31 17:05:09.5", "2025-01-31T17:05:09.5Z"},
      {"2025-01-31 17:05:09,25", "2025-01-31T17:05:09.25Z"},
      // Fraction digits beyond nanoseconds are dropped.
      {"2025-01-31 17:05:09.1234567891", "2025-01-31T17:05:09.123456789Z"},
      // Hours and minutes only; a date alone.
      {"2025-01-31 17:05", "2025-01-31T17:05:00Z"},
      {"2025-01-31T17:05", "2025-01-31T17:05:00Z"},
      {"2025-01-31", "2025-01-31T00:00:00Z"},
      {"2025-01-31Z", "2025-01-31T00:00:00Z"},
      {"2025-01-31 7:05:09", "2025-01-31T07:05:09Z"},
      {"2024-02-29 00:00:00", "2024-02-29T00:00:00Z"},
      // Texts that fit no layout read as the zero time.
      {"", "0001-01-01T00:00:00Z"},
      {"garbage", "0001-01-01T00:00:00Z"},
      {"2025-01-31 17:05:09ZZ", "0001-01-01T00:00:00Z"},
      {"2025-01-31 17:05:09+0100", "0001-01-01T00:00:00Z"},
      {"2025-01-31 17:05+01:00", "0001-01-01T00:00:00Z"},
      {"2025-01-31 17:05:09.", "0001-01-01T00:00:00Z"},
      {"2025-01-31 17:05:09 ", "0001-01-01T00:00:00Z"},
      {"2025-01-31 24:00:00", "0001-01-01T00:00:00Z"},
      {"2025-01-31 17:60:00", "0001-01-01T00:00:00Z"},
      {"2025-01-31 17:05:60", "0001-01-01T00:00:00Z"},
      {"2025-02-29", "0001-01-01T00:00:00Z"},
      {"2025-13-01", "0001-01-01T00:00:00Z"},
      {"2025-00-10", "0001-01-01T00:00:00Z"},
      {"2025-1-31", "0001-01-01T00:00:00Z"},
      {"25-01-31", "0001-01-01T00:00:00Z"},
      {"1738343109", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    // ParseStoredTime reports no error, so a refused text can be recognised here only by the zero
    // time it turns into.
    EXPECT_EQ(FormatRFC3339(ParseStoredTime(c.stored)), c.rfc3339) << '"' << c.stored << '"';
  }
}

TEST(TimeText, StoredTimeRoundTrips) {
  const TimePoint t = At(k20250131T170509Z, 521800000, 3600);
  // Compares the whole TimePoint, so the fraction and the offset must survive the trip as well as
  // the instant.
  EXPECT_EQ(ParseStoredTime(FormatStoredTime(t)), t);
  EXPECT_TRUE(ParseStoredTime("nonsense").IsZero());
  // The offset is subtracted on reading: 18:05:09 at +01:00 is 17:05:09 UTC.
  EXPECT_EQ(ParseStoredTime("2025-01-31 18:05:09+01:00").unix_seconds, k20250131T170509Z);
}

TEST(TimeText, NowLocalCarriesTheLocalOffset) {
  const TimePoint t = NowLocal();
  EXPECT_FALSE(t.utc);
  // The expected offset is looked up for the very second NowLocal returned, so a change to or from
  // summer time during the test cannot make the two disagree.
  const time_t secs = t.unix_seconds;
  tm lt{};
  localtime_r(&secs, &lt);
  EXPECT_EQ(t.offset_seconds, lt.tm_gmtoff);
  const TimePoint u = NowUTC();
  EXPECT_TRUE(u.utc);
  EXPECT_EQ(u.offset_seconds, 0);
  EXPECT_GE(u.nanos, 0);
  EXPECT_LT(u.nanos, 1000000000);
}

TEST(TimeText, NowLocalFollowsTheZone) {
  const char* old = getenv("TZ");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  // POSIX zone texts count hours west of Greenwich as positive, so "-3" means three hours ahead of
  // UTC; "<+03>" is just the zone's name.
  setenv("TZ", "<+03>-3", 1);
  tzset();
  const TimePoint t = NowLocal();
  // The old zone is put back before anything is checked, so later tests in this process see it
  // even when a check fails. An unset variable is removed again, not set to an empty text.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(t.offset_seconds, 3 * 3600);
  EXPECT_TRUE(FormatRFC3339(t).ends_with("+03:00")) << FormatRFC3339(t);
  EXPECT_TRUE(FormatStoredTime(t).ends_with("+03:00")) << FormatStoredTime(t);
}

// Token expiry times come from users: RFC 3339 date-time text and nothing looser.
TEST(TimeText, ReadsStrictRFC3339) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> unix_seconds;  // nullopt: refused
    std::int32_t nanos = 0;
  };
  // The accepted rows at k20250131T170509Z differ only in how they write the same instant, for
  // example 12:35:09 plus 4:30 is 17:05:09. Lower-case "t" and "z" are allowed; a missing offset,
  // missing seconds or a trailing space is not.
  const Case cases[] = {
      {"2025-01-31T17:05:09Z", k20250131T170509Z},
      {"2025-01-31t17:05:09z", k20250131T170509Z},
      {"2025-01-31T18:05:09+01:00", k20250131T170509Z},
      {"2025-01-31T12:35:09-04:30", k20250131T170509Z},
      {"2025-01-31T17:05:09.25Z", k20250131T170509Z, 250000000},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-01-31", std::nullopt},
      {"2025-01-31 17:05:09Z", std::nullopt},
      {"2025-01-31T17:05:09", std::nullopt},
      {"2025-01-31T17:05Z", std::nullopt},
      {"2025-01-31T24:00:00Z", std::nullopt},
      {"2025-01-31T17:05:09.Z", std::nullopt},
      {"2025-01-31T17:05:09+0100", std::nullopt},
      {"2025-01-31T17:05:09Z ", std::nullopt},
      {"tomorrow", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = ParseRFC3339(c.text);
    ASSERT_EQ(t.has_value(), c.unix_seconds.has_value());
    // A refused text has no value to look at; the ASSERT above already confirmed that refusal was
    // expected.
    if (!t) continue;
    EXPECT_EQ(t->unix_seconds, *c.unix_seconds);
    EXPECT_EQ(t->nanos, c.nanos);
    // The result is marked as UTC even when the text carried another offset.
    EXPECT_TRUE(t->utc);
  }
}

TEST(TimeText, LogPrefixIsLocalDateAndTime) {
  EXPECT_TRUE(
      std::regex_match(LogTimestampPrefix(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")))
      << LogTimestampPrefix();
}

}  // namespace
}  // namespace kvt
