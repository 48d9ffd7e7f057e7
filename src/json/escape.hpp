#pragma once

// Scans for what a JSON string cannot hold as it is, eight bytes at a time:
// long values are mostly plain text, and are then copied whole.

#include <cstddef>
#include <string>
#include <string_view>

#include "text/bytes.hpp"

namespace json {

// Whether `s` goes between the quotes of a JSON string as it is: no control
// character, quote or backslash.
inline bool plain_string(std::string_view s) noexcept {
  namespace b = text::bytes;
  const char* p = s.data();
  const char* const end = p + s.size();
  for (; end - p >= 8; p += 8) {
    const std::uint64_t w = b::load(p);
    if ((b::any_below(w, 0x20) | b::any_equal(w, '"') | b::any_equal(w, '\\')) != 0) return false;
  }
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\') return false;
  }
  return true;
}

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

}  // namespace json
