#pragma once

// The MySQL and MariaDB backend as the backend table (db/backends.cpp)
// registers it.

#include <memory>
#include <string_view>

#include "error.hpp"

namespace db {
class Dialect;
class Pool;
struct PoolSettings;
}  // namespace db

namespace db::mysql {

// Its SQL rules: backquoted names, "?" placeholders, JSON_EXTRACT
// select items (mysql_dialect.cpp).
const Dialect& dialect() noexcept;

// Reads a mysql: URL and opens a pool of connections to its server
// (mysql.cpp).
Result<std::shared_ptr<Pool>> open(std::string_view url, const PoolSettings& settings);

}  // namespace db::mysql
