#pragma once

// The entry points of the MySQL and MariaDB backend, as its descriptor in the
// backend table (db/backends.cpp) names them.

#include "db/backends.hpp"
#include "db/native.hpp"

namespace db::mysql {

// Its SQL rules: backquoted names, "?" placeholders, JSON_EXTRACT
// select items (mysql_dialect.cpp).
const Dialect& dialect() noexcept;

// How a column of a table is selected and read (db/native.hpp): integers,
// DECIMAL and the text types up to MEDIUMTEXT as they are; everything else,
// and a name that is no column of the table (null), keeps the JSON wrapper
// (mysql_dialect.cpp).
Read read_of(const ColumnInfo* column) noexcept;

// Reads a mysql: URL and opens a pool of connections to its server
// (mysql.cpp).
Result<std::shared_ptr<Pool>> open(std::string_view url, const PoolSettings& settings);

}  // namespace db::mysql
