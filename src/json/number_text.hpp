#pragma once

// The texts numbers are written as, in one place: integers in plain
// decimal; a double as the shortest text that reads back to the same double,
// always with a decimal point or an exponent (1.0, 2.5, 1e20, 1e-7); and a
// float's text with an exponent as the plain decimal a numeric prints.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace json {

// Room for the text of any 64-bit integer.
inline constexpr std::size_t integer_text_size = 24;

// The decimal text of `n`, written into `buf`.
std::string_view integer_text(std::int64_t n, char (&buf)[integer_text_size]) noexcept;
std::string_view integer_text(std::uint64_t n, char (&buf)[integer_text_size]) noexcept;

// Room for the text of any finite double.
inline constexpr std::size_t double_text_size = 40;

// The text of the finite `d`, written into `buf`.
std::string_view double_text(double d, char (&buf)[double_text_size]) noexcept;

// `text` ("-1.5e-07"), a number with or without exponent, as a decimal
// without exponent, with as many decimals as the mantissa had less the
// exponent ("-0.00000015"); "-0" is "0".
std::string plain_decimal(std::string_view text);

}  // namespace json
