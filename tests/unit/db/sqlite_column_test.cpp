#include "db/sqlite_column.hpp"

#include <gtest/gtest.h>

namespace {

using db::sqlite::Read;

TEST(sqlite_column_rule, declared_types_choose_the_read_and_the_cast) {
  struct Case {
    std::string_view declared;
    Read read;
    std::string_view cast;
    bool json;
  };
  const Case cases[] = {
      {"INTEGER", Read::Integer, "INTEGER", false},
      {"bigint", Read::Integer, "INTEGER", false},
      {"BOOLEAN", Read::Bool, "INTEGER", false},
      // BOOL is matched before INT, so a boolean-ish integer name reads as bool
      {"INTBOOL", Read::Bool, "INTEGER", false},
      {"REAL", Read::Double, "REAL", false},
      {"double precision", Read::Double, "REAL", false},
      {"Numeric(10,2)", Read::Double, "REAL", false},
      {"DECIMAL", Read::Double, "REAL", false},
      {"FLOAT", Read::Double, "REAL", false},
      {"", Read::Bytes, "BLOB", false},
      {"blob", Read::Bytes, "BLOB", false},
      {"TEXT", Read::Text, "TEXT", false},
      {"VARCHAR(20)", Read::Text, "TEXT", false},
      {"json", Read::Text, "TEXT", true},
      {"DATETIME", Read::Text, "TEXT", false},
      // "POINT" holds INT: SQLite's own affinity rule says integer as well
      {"POINT", Read::Integer, "INTEGER", false},
      // words are found anywhere, after a false start, in any letter case
      {"unsigned big int", Read::Integer, "INTEGER", false},
      {"IINT", Read::Integer, "INTEGER", false},
      {"BOOBOOL", Read::Bool, "INTEGER", false},
      {"nDeC", Read::Double, "REAL", false},
      {"JsOn", Read::Text, "TEXT", true},
      {"jsonb blob", Read::Bytes, "BLOB", true},
      // shorter than the words, or a word cut short: text
      {"IN", Read::Text, "TEXT", false},
      {"BLO", Read::Text, "TEXT", false},
      {"FLO", Read::Text, "TEXT", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared);
    const db::sqlite::ColumnRule rule = db::sqlite::column_rule(c.declared);
    EXPECT_EQ(rule.read, c.read);
    EXPECT_EQ(rule.cast_word(), c.cast);
    EXPECT_EQ(rule.json, c.json);
    EXPECT_EQ(rule.integer(), c.read == Read::Integer);
  }
}

}  // namespace
