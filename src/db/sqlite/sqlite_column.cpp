#include "db/sqlite/sqlite_column.hpp"

#include "text/ascii.hpp"

namespace db::sqlite {

std::string_view ColumnRule::cast_word() const noexcept {
  switch (decode) {
    case Decode::Bool:
    case Decode::Integer: return "INTEGER";
    case Decode::Double: return "REAL";
    case Decode::Bytes: return "BLOB";
    case Decode::Text: return "TEXT";
  }
  return "BLOB";
}

ColumnRule column_rule(std::string_view declared_type) {
  const auto has = [&](std::string_view word) { return text::icontains(declared_type, word); };
  Decode decode = Decode::Text;
  if (has("BOOL")) {
    decode = Decode::Bool;
  } else if (has("INT")) {
    decode = Decode::Integer;
  } else if (has("REAL") || has("FLOA") || has("DOUB") || has("NUM") || has("DEC")) {
    decode = Decode::Double;
  } else if (declared_type.empty() || has("BLOB")) {
    decode = Decode::Bytes;
  }
  return ColumnRule{decode, has("JSON")};
}

}  // namespace db::sqlite
