#pragma once

// SQL text of the data tools, from their typed arguments. Identifiers reach
// SQL only after the catalog check and quoted by the dialect; values only as
// bound parameters (db::SqlWriter). Each builder checks in the order of its
// steps below, and the first failure is its answer.

#include <span>
#include <string>
#include <vector>

#include "db/dialect.hpp"
#include "db/types.hpp"
#include "json/value.hpp"
#include "mcp/arguments.hpp"

namespace mcp {

// The SELECT of db_select and the names that label its result columns.
struct SelectQuery {
  db::Statement statement;
  std::vector<std::string> columns;
};

// Columns (every column of the table in catalog order when none are named,
// else the named set, each checked), the dialect's select items, the WHERE
// of the filters, ORDER BY the stored value of each item's column (checked,
// then its direction), LIMIT and OFFSET.
Result<SelectQuery> build_select(const db::Dialect& dialect, const db::TableInfo& table,
                                 const SelectArgs& args);

// INSERT of rows that all have the same keys: "rows cannot be empty", each
// row "insert row cannot be empty" and its keys checked, "all batch rows
// must have the same columns in the same order", then every value through
// the dialect's check_stored. With `returning`, the statement ends with the
// dialect's RETURNING clause (none where the database reports an insert id).
Result<db::Statement> build_insert(const db::Dialect& dialect, const db::TableInfo& table,
                                   std::span<const json::Object* const> rows, bool returning);

// UPDATE: the entry's values (their error, then their columns checked),
// "empty filters require allow_all=true", the SET values through
// check_stored, then the WHERE, its placeholders numbered after the SET's.
Result<db::Statement> build_update(const db::Dialect& dialect, const db::TableInfo& table,
                                   const UpdateEntry& entry);

// DELETE: "empty filters require allow_all=true", then the WHERE.
Result<db::Statement> build_delete(const db::Dialect& dialect, const db::TableInfo& table,
                                   const RowFilter& where);

}  // namespace mcp
