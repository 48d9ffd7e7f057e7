/*
 * Maps a column's declared type to the way its values are read, and that to the CAST target giving
 * them the matching storage class.
 */
#include "db/sqlite_column.hpp"

#include "text/ascii.hpp"

namespace db::sqlite {

std::string_view ColumnRule::cast_word() const noexcept {
  switch (read) {
    case Read::Bool:
    case Read::Integer: return "INTEGER";
    // A DECIMAL column may store the integer 5; the cast makes it 5.0, since a Double read turns
    // integer storage into null.
    case Read::Double: return "REAL";
    case Read::Bytes: return "BLOB";
    case Read::Text: return "TEXT";
  }
  return "BLOB";
}

ColumnRule column_rule(std::string_view declared_type) {
  const auto has = [&](std::string_view word) { return text::icontains(declared_type, word); };
  Read read = Read::Text;
  // The first match wins: "FLOATING POINT" contains INT, so it reads as Integer, not Double.
  if (has("BOOL")) {
    read = Read::Bool;
  } else if (has("INT")) {
    read = Read::Integer;
  } else if (has("REAL") || has("FLOA") || has("DOUB") || has("NUM") || has("DEC")) {
    read = Read::Double;
  } else if (declared_type.empty() || has("BLOB")) {
    read = Read::Bytes;
  }
  // Independent of the chain above: plain "JSON" matches no branch and stays Text, with the flag
  // set.
  return ColumnRule{read, has("JSON")};
}

}  // namespace db::sqlite
