#pragma once

// ASCII-only case handling: protocol words, SQL type names and directive
// names are ASCII, so no locale takes part.

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

constexpr char ascii_upper(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `s` with A-Z lowered; every other byte unchanged.
std::string ascii_lower(std::string_view s);

// Equal when compared with A-Z and a-z folded together.
bool iequals(std::string_view a, std::string_view b) noexcept;

// `s` contains `word`, compared with A-Z and a-z folded together. Inline:
// SQLite's type words are looked up this way for every column of every
// statement.
constexpr bool icontains(std::string_view s, std::string_view word) noexcept {
  for (std::size_t i = 0; i + word.size() <= s.size(); ++i) {
    std::size_t k = 0;
    while (k < word.size() && ascii_lower(s[i + k]) == ascii_lower(word[k])) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

}  // namespace text
