#pragma once

// The entry points of the PostgreSQL backend, as its descriptor in the backend
// table (db/backends.cpp) names them.

#include <string>

#include "db/backends.hpp"
#include "json/value.hpp"

namespace db::postgres {

// Its SQL rules: double-quoted names, "$n" placeholders with casts,
// to_jsonb select items (postgres_dialect.cpp).
const Dialect& dialect() noexcept;

// Reads a postgres: or postgresql: URL and opens a pool of connections to
// its server (postgres.cpp).
Result<std::shared_ptr<Pool>> open(std::string_view url, const PoolSettings& settings);

// A JSON array as the text of a PostgreSQL array literal: strings in double
// quotes with '"' and '\' escaped, null as NULL, inner arrays nested, other
// values as their JSON text. Anything but an array fails with "PostgreSQL
// array column requires a JSON array".
Result<std::string> array_literal(const json::Value& value);

}  // namespace db::postgres
