#include "db/sqlite/sqlite_column.hpp"

#include <gtest/gtest.h>

namespace {

using db::sqlite::Decode;

TEST(sqlite_column_rule, declared_types_choose_the_read_and_the_cast) {
  struct Case {
    std::string_view declared;
    Decode decode;
    std::string_view cast;
    bool json;
  };
  const Case cases[] = {
      {"INTEGER", Decode::Integer, "INTEGER", false},
      {"bigint", Decode::Integer, "INTEGER", false},
      {"BOOLEAN", Decode::Bool, "INTEGER", false},
      // BOOL is matched before INT, so a boolean-ish integer name reads as bool
      {"INTBOOL", Decode::Bool, "INTEGER", false},
      {"REAL", Decode::Double, "REAL", false},
      {"double precision", Decode::Double, "REAL", false},
      {"Numeric(10,2)", Decode::Double, "REAL", false},
      {"DECIMAL", Decode::Double, "REAL", false},
      {"FLOAT", Decode::Double, "REAL", false},
      {"", Decode::Bytes, "BLOB", false},
      {"blob", Decode::Bytes, "BLOB", false},
      {"TEXT", Decode::Text, "TEXT", false},
      {"VARCHAR(20)", Decode::Text, "TEXT", false},
      {"json", Decode::Text, "TEXT", true},
      {"DATETIME", Decode::Text, "TEXT", false},
      // "POINT" holds INT: SQLite's own affinity rule says integer as well
      {"POINT", Decode::Integer, "INTEGER", false},
      // words are found anywhere, after a false start, in any letter case
      {"unsigned big int", Decode::Integer, "INTEGER", false},
      {"IINT", Decode::Integer, "INTEGER", false},
      {"BOOBOOL", Decode::Bool, "INTEGER", false},
      {"nDeC", Decode::Double, "REAL", false},
      {"JsOn", Decode::Text, "TEXT", true},
      {"jsonb blob", Decode::Bytes, "BLOB", true},
      // shorter than the words, or a word cut short: text
      {"IN", Decode::Text, "TEXT", false},
      {"BLO", Decode::Text, "TEXT", false},
      {"FLO", Decode::Text, "TEXT", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared);
    const db::sqlite::ColumnRule rule = db::sqlite::column_rule(c.declared);
    EXPECT_EQ(rule.decode, c.decode);
    EXPECT_EQ(rule.cast_word(), c.cast);
    EXPECT_EQ(rule.json, c.json);
    EXPECT_EQ(rule.integer(), c.decode == Decode::Integer);
  }
}

}  // namespace
