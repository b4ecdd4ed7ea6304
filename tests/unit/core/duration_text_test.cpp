/*
 * Checks that FormatDuration writes a nanosecond count as the shortest text that loses nothing.
 * Below one second a single unit (ns, µs or ms) carries the fraction; from one second up the
 * fraction sits on the seconds.
 */
#include "core/duration_text.h"

#include <gtest/gtest.h>

namespace kvt {
namespace {

using namespace std::chrono_literals;

struct DurationCase {
  std::chrono::nanoseconds d;
  const char* text;
};

TEST(FormatDuration, WritesTheShortestExactText) {
  // Zero units below a larger one stay, so 60s gives "1m0s". The last two rows are the ends of the
  // 64-bit range.
  const DurationCase cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {12ns, "12ns"},
      {999ns, "999ns"},
      {1000ns, "1\u00b5s"},
      {750us, "750\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1001ns, "1.001\u00b5s"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {1000001ns, "1.000001ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {42001ms, "42.001s"},
      {1000000001ns, "1.000000001s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {3min + 7s, "3m7s"},
      {1h, "1h0m0s"},
      {1h + 5250ms, "1h0m5.25s"},
      {26h + 3min, "26h3m0s"},
      {1h + 5s + 251873700ns, "1h0m5.2518737s"},
      {-1500us, "-1.5ms"},
      {-(3min + 7s), "-3m7s"},
      {std::chrono::nanoseconds::max(), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count() << "ns";
  }
}

}  // namespace
}  // namespace kvt
