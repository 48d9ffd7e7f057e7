#pragma once

// UTF-8 checks and a debug form of arbitrary bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_utf8(std::string_view s) noexcept;

// The length of the well-formed UTF-8 sequence that starts at s[i] (1 for
// ASCII), or 0 when the bytes there do not form one. `i` < s.size().
std::size_t sequence_length(std::string_view s, std::size_t i) noexcept;

// `s` in double quotes with quotes, backslashes and control characters
// escaped and each byte that is not part of valid UTF-8 written as \xHH.
std::string debug_quote(std::string_view s);

}  // namespace text
