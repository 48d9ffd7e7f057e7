#pragma once

// The text a double is written as: the shortest that reads back to the same
// double, always with a decimal point or an exponent (1.0, 2.5, 1e20, 1e-7).

#include <cstddef>
#include <string_view>

namespace json {

// Room for the text of any finite double.
inline constexpr std::size_t double_text_size = 40;

// The text of the finite `d`, written into `buf`.
std::string_view double_text(double d, char (&buf)[double_text_size]) noexcept;

}  // namespace json
