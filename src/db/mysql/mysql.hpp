#pragma once

// The entry points of the MySQL and MariaDB backend, as its descriptor in the
// backend table (db/backends.cpp) names them.

#include <mysql.h>

#include <cstdint>

#include "db/backends.hpp"
#include "db/native.hpp"

namespace db::mysql {

// Its SQL rules: backquoted names, "?" placeholders, JSON_EXTRACT
// select items (mysql_dialect.cpp).
const Dialect& dialect() noexcept;

// What the server reports of one column of a result: its type, and whether
// it holds JSON documents. MariaDB's JSON columns are LONGTEXT; the server
// names their format in the column's metadata. Columns of that format are
// one wire type, whatever type they report.
struct Arrival {
  enum_field_types type = MYSQL_TYPE_NULL;
  bool json = false;

  friend constexpr bool operator==(const Arrival& a, const Arrival& b) noexcept {
    return a.json == b.json && (a.json || a.type == b.type);
  }
};

// How a wrapped column goes into JSON_ARRAY: as it is, or, for the values
// it cannot carry as they are, as an unsigned number (bit fields), Base64
// text (bytes) or GeoJSON (spatial values).
enum class Wrap : std::uint8_t { Plain, Unsigned, Base64, GeoJson };

using ReadRules = TypeRules<Arrival, Wrap>;
using ReadRule = ReadRules::Rule;

// How columns are selected and read (db/native.hpp): integers, DECIMAL,
// DOUBLE, FLOAT and the character types from their own text, the types
// JSON_ARRAY cannot carry as they are through their wrap; by data type,
// with ASCII case folded (mysql_dialect.cpp).
const ReadRules& type_rules() noexcept;

// The row of a column of a table; null for a type the table does not name,
// and for a name that is no column of the table (null), both selected in
// the plain wrapper.
const ReadRule* rule_of(const ColumnInfo* column) noexcept;

// How a column selected by `rule` is read when the server reports it as
// `arrival` (TypeRules::read).
Read read_as(const ReadRule* rule, const Arrival& arrival) noexcept;

// Reads a mysql: URL and opens a pool of connections to its server
// (mysql.cpp).
Result<std::shared_ptr<Pool>> open(std::string_view url, const PoolSettings& settings);

}  // namespace db::mysql
