#pragma once

// Byte scans eight bytes at a time: whether a word holds a byte below a
// value, or equal to one. Each test is exact about whether such a byte
// exists (not about where), which is all a scan that only decides needs.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace text::bytes {

inline constexpr std::uint64_t ones = 0x0101010101010101ULL;
inline constexpr std::uint64_t highs = 0x8080808080808080ULL;

inline std::uint64_t load(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Nonzero when some byte of `w` is below `n` (n at most 128).
constexpr std::uint64_t any_below(std::uint64_t w, std::uint8_t n) noexcept {
  return (w - ones * n) & ~w & highs;
}

// Nonzero when some byte of `w` is `c`.
constexpr std::uint64_t any_equal(std::uint64_t w, std::uint8_t c) noexcept {
  return any_below(w ^ (ones * c), 1);
}

// Nonzero when some byte of `w` is 0x80 or above.
constexpr std::uint64_t any_high(std::uint64_t w) noexcept { return w & highs; }

}  // namespace text::bytes
