#pragma once

// How SQLite columns are selected and read back, from their declared type.
// One rule serves the select list (the CAST each column gets) and the row
// decoder (how the cast value is read), so the two cannot disagree.

#include <string_view>

namespace db::sqlite {

// How a column's value is read back: the storage class it is taken as.
enum class Decode { Bool, Integer, Double, Bytes, Text };

struct ColumnRule {
  Decode decode = Decode::Bytes;
  bool json = false;  // a text column whose declared type names JSON
  // The type word the column is cast to when selected, so that its storage
  // class suits `decode`: INTEGER, REAL, BLOB or TEXT.
  std::string_view cast_word() const noexcept;
  // A column that stores integers: a number bound for it must be one that
  // it holds exactly (a BOOLEAN reads any number as true or false).
  bool integer() const noexcept { return decode == Decode::Integer; }
  bool operator==(const ColumnRule&) const = default;
};

// The rule of a declared type, matched case-insensitively and in this order:
// BOOL, INT, REAL/FLOA/DOUB/NUM/DEC, empty or BLOB, anything else text.
ColumnRule column_rule(std::string_view declared_type);

}  // namespace db::sqlite
