#pragma once
#include <chrono>
#include <string>

namespace kvt {
// 0s, 1.5ms, 750µs, 12ns, 42.001s, 3m7s, 1h0m5.25s
std::string FormatDuration(std::chrono::nanoseconds d);
}  // namespace kvt
