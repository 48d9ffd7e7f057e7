#pragma once

// Decimal text of integers appended in place, without a temporary string.

#include <charconv>
#include <concepts>
#include <string>

namespace text {

template <std::integral T>
void append_number(std::string& out, T n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

}  // namespace text
