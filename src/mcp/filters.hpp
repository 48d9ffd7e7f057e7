#pragma once

// The filter language of the data tools: a filters object (column -> value or
// operator object) becomes a WHERE clause made only of quoted, catalog-checked
// column names and placeholders, plus the values to bind to them in order.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "db/types.hpp"
#include "json/value.hpp"

namespace mcp {

// The WHERE text (empty, or " WHERE " and the clauses joined with " AND ")
// and the values for its placeholders. `first` is the number of the first
// placeholder (only PostgreSQL writes it). Fails with the unknown-column
// error for a key that is not a column, or with "in must be an array",
// "like must be a string", "is_null must be boolean" or the array-literal
// error, whichever comes first in column and operator order.
Result<std::pair<std::string, std::vector<json::Value>>> filter_clause(
    db::Backend backend, const db::TableInfo& table, const json::Object& filters,
    std::size_t first);

// The placeholder expression for one value meant for `column`, and the value
// to bind. SQLite and MySQL: "?" and the value unchanged. PostgreSQL:
// "${number}::text::{type}" with the value sent as text (or null).
Result<std::pair<std::string, json::Value>> bind_expression(db::Backend backend, std::size_t number,
                                                            const db::ColumnInfo& column,
                                                            const json::Value& value);

// A JSON array as the text of a PostgreSQL array literal; anything else
// fails with "PostgreSQL array column requires a JSON array".
Result<std::string> pg_array_literal(const json::Value& value);

// Appending forms used by the statement builders, so that a statement is
// written into one string. The placeholder number of the next value is
// `base + params.size()`.
Result<void> append_bound(std::string& sql, std::vector<json::Value>& params, std::size_t base,
                          db::Backend backend, const db::ColumnInfo& column,
                          const json::Value& value);
Result<void> append_where(std::string& sql, std::vector<json::Value>& params, std::size_t base,
                          db::Backend backend, const db::TableInfo& table,
                          const json::Object& filters);

// Writes `ident` quoted for the backend, exactly as db::quote_ident does.
void append_ident(std::string& out, db::Backend backend, std::string_view ident);

}  // namespace mcp
