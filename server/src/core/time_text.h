#pragma once
// Points in time as the system writes and reads them: RFC 3339 for JSON, SQLite's text forms
// for stored values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvt {

struct TimePoint {
  std::int64_t unix_seconds = -62135596800;  // the zero time: 0001-01-01T00:00:00Z
  std::int32_t nanos = 0;                    // 0..999999999
  std::int32_t offset_seconds = 0;           // zone offset east of UTC
  bool utc = true;                           // written with "Z" (else with the offset)

  bool IsZero() const { return unix_seconds == -62135596800 && nanos == 0; }
  friend bool operator==(const TimePoint&, const TimePoint&) = default;
};

TimePoint NowUTC();
TimePoint NowLocal();  // the local zone's offset, utc == false

// 2025-01-31T17:05:09Z, 2025-01-31T17:05:09.5Z, 2025-01-31T18:05:09.123456+01:00
std::string FormatRFC3339(const TimePoint& t);
// The same, truncated to whole seconds (the status and envelope timestamps).
std::string FormatRFC3339Seconds(const TimePoint& t);
// The text the program binds for a time column: 2025-01-31 18:05:09.5218+01:00
std::string FormatStoredTime(const TimePoint& t);
// Reads a stored time column; a text that fits no layout gives the zero time.
TimePoint ParseStoredTime(std::string_view text);
// Strict RFC 3339 date-time text: 2025-01-31T17:05:09Z, 2025-01-31t17:05:09.5+01:00; nullopt
// for anything else (no date alone, no blank for "T", an offset is required).
std::optional<TimePoint> ParseRFC3339(std::string_view text);
// Log line prefix: 2025/01/31 17:05:09 (local time, with the trailing blank).
std::string LogTimestampPrefix();

}  // namespace kvt
