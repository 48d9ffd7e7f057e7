#pragma once

// SQL text of the data tools. Identifiers reach SQL only after the catalog
// check and quoted by the dialect; values only as bound parameters.

#include <span>
#include <string>
#include <vector>

#include "db/dialect.hpp"
#include "db/types.hpp"
#include "json/value.hpp"

namespace mcp {

// A SELECT of db_select and the names that label its result columns.
struct SelectQuery {
  db::Statement statement;
  std::vector<std::string> columns;
};

// The SELECT of db_select from its "columns", "filters", "order_by", "limit"
// and "offset": the columns as a set in byte order (every column of the table
// when "columns" is absent), each as the dialect's select item, LIMIT capped
// at 1000 (100 by default), OFFSET 0 by default. "order_by" sorts by each
// column's stored value.
Result<SelectQuery> build_select(const db::Dialect& dialect, const db::TableInfo& table,
                                 const json::Value& arguments);

// INSERT of one or more rows that all have the same keys; every value must
// pass the dialect's check_stored. With `returning`, the statement ends with
// the dialect's insert_returning clause (empty where the database reports an
// insert id instead).
Result<db::Statement> build_insert(const db::Dialect& dialect, const db::TableInfo& table,
                                   std::span<const json::Object* const> rows, bool returning);
Result<db::Statement> build_insert(const db::Dialect& dialect, const db::TableInfo& table,
                                   const std::vector<json::Object>& rows, bool returning);

// UPDATE from the "values", "filters" and "allow_all" of `arguments`; every
// value must pass the dialect's check_stored.
Result<db::Statement> build_update(const db::Dialect& dialect, const db::TableInfo& table,
                                   const json::Value& arguments);

// DELETE from the "filters" and "allow_all" of `arguments`.
Result<db::Statement> build_delete(const db::Dialect& dialect, const db::TableInfo& table,
                                   const json::Value& arguments);

// The filters of tool arguments: "filters" when it is an object, otherwise
// no filters at all.
const json::Object& filters_of(const json::Value& arguments);

}  // namespace mcp
