#pragma once

// The entry points of the SQLite backend, as its descriptor in the backend
// table (db/backends.cpp) names them.

#include "db/backends.hpp"

namespace db::sqlite {

// Its SQL rules: double-quoted names, "?" placeholders, CASTs
// by the column rule (sqlite_dialect.cpp).
const Dialect& dialect() noexcept;

// Reads a sqlite: URL and opens a pool of connections to its file or
// in-memory database (sqlite.cpp).
Result<std::shared_ptr<Pool>> open(std::string_view url, const PoolSettings& settings);

}  // namespace db::sqlite
