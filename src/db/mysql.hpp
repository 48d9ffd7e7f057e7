#pragma once

// The entry points of the MySQL and MariaDB backend, as its descriptor in the
// backend table (db/backends.cpp) names them.

#include "db/backends.hpp"

namespace db::mysql {

// Its SQL rules: backquoted names, "?" placeholders, JSON_EXTRACT
// select items (mysql_dialect.cpp).
const Dialect& dialect() noexcept;

// Reads a mysql: URL and opens a pool of connections to its server
// (mysql.cpp).
Result<std::shared_ptr<Pool>> open(std::string_view url, const PoolSettings& settings);

}  // namespace db::mysql
