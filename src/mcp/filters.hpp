#pragma once

// The filter language of the data tools: a filters object (column -> value or
// operator object) becomes a WHERE clause made only of quoted, catalog-checked
// column names and placeholders, plus the values to bind to them in order.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "db/dialect.hpp"
#include "db/types.hpp"
#include "json/value.hpp"

namespace mcp {

// The WHERE text (empty, or " WHERE " and the clauses joined with " AND ")
// and the values for its placeholders. `first` is the number of the first
// placeholder (only numbered placeholders show it). Fails with the
// unknown-column error for a key that is not a column, or with "in must be
// an array", "like must be a string", "is_null must be boolean" or the
// array-literal error, whichever comes first in column and operator order.
Result<std::pair<std::string, std::vector<json::Value>>> filter_clause(const db::Dialect& dialect,
                                                                       const db::TableInfo& table,
                                                                       const json::Object& filters,
                                                                       std::size_t first);

// Appending forms used by the statement builders, so that a statement is
// written into one string. The placeholder number of the next value is
// `base + params.size()`: one counter for the whole statement.
Result<void> append_bound(std::string& sql, std::vector<json::Value>& params, std::size_t base,
                          const db::Dialect& dialect, const db::ColumnInfo& column,
                          const json::Value& value);
Result<void> append_where(std::string& sql, std::vector<json::Value>& params, std::size_t base,
                          const db::Dialect& dialect, const db::TableInfo& table,
                          const json::Object& filters);

}  // namespace mcp
