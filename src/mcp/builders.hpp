#pragma once

// SQL text of the data tools. Identifiers reach SQL only after the catalog
// check and quoted for the backend; values only as bound parameters.

#include <string>
#include <string_view>
#include <vector>

#include "db/types.hpp"
#include "json/value.hpp"

namespace mcp {

// "{schema}.{name}", both quoted.
std::string qualified(db::Backend backend, const db::TableInfo& table);

// The select-list item that returns `column` in a form the row decoder reads:
// a CAST to the column's type word on SQLite, to_jsonb on PostgreSQL,
// JSON_EXTRACT(JSON_ARRAY(...), '$[0]') on MySQL, each named after the
// column. Fails with "unknown selected column" on SQLite and MySQL when the
// table has no such column (PostgreSQL needs no lookup).
Result<std::string> select_expression(db::Backend backend, const db::TableInfo& table,
                                      std::string_view column);

// The same item appended to `out`.
Result<void> append_select_expression(std::string& out, db::Backend backend,
                                      const db::TableInfo& table, std::string_view column);

// A SELECT of db_select and the names that label its result columns.
struct SelectQuery {
  db::Statement statement;
  std::vector<std::string> columns;
};

// The SELECT of db_select from its "columns", "filters", "order_by", "limit"
// and "offset": the columns as a set in byte order (every column of the table
// when "columns" is absent), LIMIT capped at 1000 (100 by default), OFFSET 0
// by default. "order_by" sorts by each column's stored value.
Result<SelectQuery> build_select(db::Backend backend, const db::TableInfo& table,
                                 const json::Value& arguments);

// INSERT of one or more rows that all have the same keys. With `returning`,
// SQLite gets " RETURNING *" and PostgreSQL " RETURNING to_jsonb(inserted) AS
// __row"; MySQL reports its insert id instead.
Result<db::Statement> build_insert(db::Backend backend, const db::TableInfo& table,
                                   const std::vector<json::Object>& rows, bool returning);

// UPDATE from the "values", "filters" and "allow_all" of `arguments`.
Result<db::Statement> build_update(db::Backend backend, const db::TableInfo& table,
                                   const json::Value& arguments);

// DELETE from the "filters" and "allow_all" of `arguments`.
Result<db::Statement> build_delete(db::Backend backend, const db::TableInfo& table,
                                   const json::Value& arguments);

// The filters of tool arguments: "filters" when it is an object, otherwise
// no filters at all.
const json::Object& filters_of(const json::Value& arguments);

}  // namespace mcp
