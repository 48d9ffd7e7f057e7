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

// A type's OID, as the server reports the type of each result column.
using TypeOid = unsigned int;
using ReadRules = TypeRules<TypeOid>;
using ReadRule = ReadRules::Rule;

// How columns are selected and read (db/native.hpp), one row per type read
// from its own text, by its pg_catalog name (postgres_dialect.cpp).
const ReadRules& type_rules() noexcept;

// The row of a column of a table, by its native type (the base type of a
// domain); null for a type the table does not name, and for a name that is
// no column of the table (null), both selected through to_jsonb.
const ReadRule* rule_of(const ColumnInfo* column) noexcept;

// How a column selected by `rule` is read when the server reports its type
// as `type` (TypeRules::read).
Read read_as(const ReadRule* rule, TypeOid type) noexcept;

// Reads a postgres: or postgresql: URL and opens a pool of connections to
// its server (postgres.cpp).
Result<std::shared_ptr<Pool>> open(std::string_view url, const PoolSettings& settings);

// A JSON array as the text of a PostgreSQL array literal: strings in double
// quotes with '"' and '\' escaped, null as NULL, inner arrays nested, other
// values as their JSON text. Anything but an array fails with "PostgreSQL
// array column requires a JSON array".
Result<std::string> array_literal(const json::Value& value);

}  // namespace db::postgres
