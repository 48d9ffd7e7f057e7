#pragma once

// The SQLite backend as the backend table (db/backends.cpp) registers it.

#include <memory>
#include <string_view>

#include "error.hpp"

namespace db {
class Dialect;
class Pool;
struct PoolSettings;
}  // namespace db

namespace db::sqlite {

// Its SQL rules: double-quoted names, "?" placeholders, CASTs
// by the column rule (sqlite_dialect.cpp).
const Dialect& dialect() noexcept;

// Reads a sqlite: URL and opens a pool of connections to its file or
// in-memory database (sqlite.cpp).
Result<std::shared_ptr<Pool>> open(std::string_view url, const PoolSettings& settings);

}  // namespace db::sqlite
