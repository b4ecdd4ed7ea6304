#pragma once
// Test-only knobs: environment variables holding a positive whole number of milliseconds that
// shorten a deadline, so that tests with a silent peer or client finish quickly.
#include <chrono>
#include <optional>
#include <string_view>

namespace kvt {

// Sets target from text when text is a positive whole number; unset or unreadable texts leave it.
void ApplyMillisecondsKnob(std::optional<std::string_view> text, std::chrono::milliseconds& target);

}  // namespace kvt
