#include "db/sqlite_column.hpp"

#include <cstddef>

#include "text/ascii.hpp"

namespace db::sqlite {

std::string_view ColumnRule::cast_word() const noexcept {
  switch (read) {
    case Read::Bool:
    case Read::Integer: return "INTEGER";
    case Read::Double: return "REAL";
    case Read::Bytes: return "BLOB";
    case Read::Text: return "TEXT";
  }
  return "BLOB";
}

namespace {

// `word` (upper case) occurs in `s` once the letters of `s` are raised; read
// in place, since this runs for every column of every statement.
bool has_upper(std::string_view s, std::string_view word) noexcept {
  if (word.size() > s.size()) return false;
  for (std::size_t i = 0; i + word.size() <= s.size(); ++i) {
    std::size_t k = 0;
    while (k < word.size() && text::ascii_upper(s[i + k]) == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

}  // namespace

ColumnRule column_rule(std::string_view declared_type) {
  const auto has = [&](std::string_view word) { return has_upper(declared_type, word); };
  Read read = Read::Text;
  if (has("BOOL")) {
    read = Read::Bool;
  } else if (has("INT")) {
    read = Read::Integer;
  } else if (has("REAL") || has("FLOA") || has("DOUB") || has("NUM") || has("DEC")) {
    read = Read::Double;
  } else if (declared_type.empty() || has("BLOB")) {
    read = Read::Bytes;
  }
  return ColumnRule{read, has("JSON")};
}

}  // namespace db::sqlite
