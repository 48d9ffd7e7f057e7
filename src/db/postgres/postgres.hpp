#pragma once

// The entry points of the PostgreSQL backend, as its descriptor in the backend
// table (db/backends.cpp) names them.

#include <string>

#include "db/backends.hpp"
#include "db/native.hpp"
#include "json/value.hpp"

namespace db::postgres {

// Its SQL rules: double-quoted names, "$n" placeholders with casts,
// to_jsonb select items (postgres_dialect.cpp).
const Dialect& dialect() noexcept;

// How a column of a table is selected and read (db/native.hpp): by its
// type, the base type of a domain; every type not named here, and a name
// that is no column of the table (null), keeps the to_jsonb wrapper
// (postgres_dialect.cpp).
Read read_of(const ColumnInfo* column) noexcept;

// Reads a postgres: or postgresql: URL and opens a pool of connections to
// its server (postgres.cpp).
Result<std::shared_ptr<Pool>> open(std::string_view url, const PoolSettings& settings);

// A JSON array as the text of a PostgreSQL array literal: strings in double
// quotes with '"' and '\' escaped, null as NULL, inner arrays nested, other
// values as their JSON text. Anything but an array fails with "PostgreSQL
// array column requires a JSON array".
Result<std::string> array_literal(const json::Value& value);

}  // namespace db::postgres
