#pragma once

// Scans for what a JSON string cannot hold as it is, eight bytes at a time:
// long values are mostly plain text, and are then copied whole.

#include <cstddef>
#include <string>
#include <string_view>

#include "text/bytes.hpp"

namespace json {

// Whether the byte `c` cannot stand in a JSON string as it is: a control
// character, the quote or the backslash.
constexpr bool needs_escape(char c) noexcept {
  return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
}

// The place of the first byte of `s` from `from` on that needs an escape;
// s.size() when there is none.
inline std::size_t escape_at(std::string_view s, std::size_t from = 0) noexcept {
  namespace b = text::bytes;
  std::size_t i = from;
  for (; s.size() - i >= 8; i += 8) {
    const std::uint64_t w = b::load(s.data() + i);
    if ((b::any_below(w, 0x20) | b::any_equal(w, '"') | b::any_equal(w, '\\')) != 0) break;
  }
  while (i < s.size() && !needs_escape(s[i])) ++i;
  return i;
}

// Whether `s` goes between the quotes of a JSON string as it is.
inline bool plain_string(std::string_view s) noexcept { return escape_at(s) == s.size(); }

// `text` (JSON) as it reads between the quotes of a JSON string, appended to
// `out`: only quotes and backslashes change, as JSON text holds no raw
// control characters.
inline void append_escaped(std::string& out, std::string_view text) {
  namespace b = text::bytes;
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.size() - i >= 8) {
      const std::uint64_t w = b::load(text.data() + i);
      if ((b::any_equal(w, '"') | b::any_equal(w, '\\')) == 0) {
        i += 8;
        continue;
      }
    }
    if (text[i] == '"' || text[i] == '\\') {
      out.append(text.data() + run, i - run);
      out.push_back('\\');
      run = i;
    }
    ++i;
  }
  out.append(text.data() + run, text.size() - run);
}

// A line break and the indentation of `depth` (two spaces a level) as they
// read between the quotes of a JSON string, appended to `out` in one piece
// while the depth is within the spaces kept for it.
inline void escaped_line_break(std::string& out, std::size_t depth) {
  static constexpr std::string_view breaks =
      "\\n"
      "                                                                ";
  const std::size_t n = 2 + 2 * depth;
  if (n <= breaks.size()) {
    out.append(breaks.data(), n);
  } else {
    out.append(breaks.data(), 2);
    out.append(2 * depth, ' ');
  }
}

}  // namespace json
