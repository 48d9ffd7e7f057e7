#pragma once

// Tool arguments, read once into one typed value per tool; every argument
// key is looked up here and nowhere else. Reading never fails: a malformed
// key leaves its error in its field, and the tool reports it in its turn,
// after the checks that come first (the table lookup, the columns of earlier
// items), so that the first error of a call does not depend on what else is
// wrong. The values borrow from the arguments, which outlive them.
//
// Where the readers accept more than the tools' input schemas say, in one
// place (arguments_test.cpp holds each case):
//   - arguments that are null or not an object read as an object without
//     keys; keys that a tool does not read are ignored;
//   - "limit" and "offset" count only as plain non-negative integer text
//     that fits 64 bits; anything else (-1, 2.5, 5.0, 1e1, "10", null, too
//     large) counts as absent: limit 100, offset 0. A limit above 1000 is
//     1000, and a limit of 0 stays 0;
//   - "columns" may repeat a name: the names are a set, in byte order;
//   - "direction" that is not a string is "asc";
//   - "filters" that is not an object means no filters;
//   - "allow_all" is true only as the boolean true;
//   - db_list_tables: a "schema" that is not a string lists every table;
//   - db_insert: "values", when present, is read and "rows" is not;
//   - db_update: an entry of "updates" without its own "allow_all" takes the
//     top-level one; the entries' "schema" and "table" are not read.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"
#include "json/value.hpp"
#include "mcp/filters.hpp"

namespace mcp {

// The table a tool works on.
struct TableName {
  std::string_view schema;
  std::string_view table;
};

// "schema" then "table", both strings: "schema is required", "table is
// required".
Result<TableName> table_args(const json::Value& arguments);

// The rows of an insert: "values" as one row ("values must be object"), else
// the objects of "rows" ("each row must be object"), else "values or rows is
// required".
using InsertRows = std::vector<const json::Object*>;
Result<InsertRows> insert_rows(const json::Value& arguments);
Result<InsertRows> insert_rows(const json::Value&& arguments) = delete;

// Which rows an update or a delete touches.
struct RowFilter {
  Filters filters;
  bool allow_all = false;
};

// One update: its "values" ("values must be object", "values cannot be
// empty") and its rows.
struct UpdateEntry {
  Result<const json::Object*> values;
  RowFilter where;
};

enum class Direction : std::uint8_t { Asc, Desc };

struct OrderItem {
  std::string_view column;
  Result<Direction> direction;  // "direction must be asc or desc"
};

// "order_by": the items read up to the first that cannot be read, whose
// error ("order_by must be array", "order_by.column required") is `stop`.
struct OrderBy {
  std::vector<OrderItem> items;
  std::optional<Error> stop;
};

struct NoArguments {
  static NoArguments read(const json::Value&) { return {}; }
};

struct ListTablesArgs {
  std::optional<std::string_view> schema;  // none: every table
  static ListTablesArgs read(const json::Value& arguments);
};

struct DescribeTableArgs {
  Result<TableName> table;
  static DescribeTableArgs read(const json::Value& arguments);
};

struct SelectArgs {
  Result<TableName> table;
  // none: every column, in catalog order; else the names ("columns must be
  // an array", "columns cannot be empty", "column must be string")
  std::optional<Result<std::vector<std::string_view>>> columns;
  Filters filters;
  OrderBy order_by;
  std::uint64_t limit = 100;
  std::uint64_t offset = 0;
  static SelectArgs read(const json::Value& arguments);
};

struct InsertArgs {
  Result<TableName> table;
  Result<InsertRows> rows;
  static InsertArgs read(const json::Value& arguments);
};

struct UpdateArgs {
  Result<TableName> table;
  // "updates" absent: one update of the top-level keys; else its entries
  // ("updates must be array", "updates cannot be empty")
  std::variant<UpdateEntry, Result<std::vector<UpdateEntry>>> updates;
  static UpdateArgs read(const json::Value& arguments);
};

struct DeleteArgs {
  Result<TableName> table;
  RowFilter where;
  static DeleteArgs read(const json::Value& arguments);
};

// One operation of db_transaction: its table, and what it does ("operation
// is required", "unsupported transaction operation {operation}").
struct InsertChange {
  Result<InsertRows> rows;
};
using Change = std::variant<InsertChange, UpdateEntry, RowFilter>;
struct TransactionOperation {
  Result<TableName> table;
  Result<Change> change;
};

struct TransactionArgs {
  // "operations must be array", "operations cannot be empty"
  Result<std::vector<TransactionOperation>> operations;
  static TransactionArgs read(const json::Value& arguments);
};

}  // namespace mcp
