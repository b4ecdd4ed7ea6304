/*
 * Overwrites a deadline with a decimal millisecond count, provided the whole text is one positive
 * number in range.
 */
#include "core/knobs.h"

#include <charconv>
#include <cstdint>

namespace kvt {

void ApplyMillisecondsKnob(std::optional<std::string_view> text, std::chrono::milliseconds& target) {
  if (!text) return;
  std::int64_t ms = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
  // Parsing stops at the first non-digit, so 50ms leaves end short and target unchanged.
  if (ec == std::errc() && end == text->data() + text->size() && ms > 0)
    target = std::chrono::milliseconds(ms);
}

}  // namespace kvt
