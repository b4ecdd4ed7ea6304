#pragma once
// UTF-8 validity as the JSON writer and reader see it.
#include <cstddef>
#include <string>
#include <string_view>

namespace kvt::json {

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when none does (overlong forms,
// surrogates and values above U+10FFFF are invalid).
std::size_t ValidUTF8SequenceLength(std::string_view s, std::size_t i);

// s with each byte that starts no valid sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

}  // namespace kvt::json
