#pragma once

// What a tool call comes to before anything runs: its output, when the
// catalog alone gives it, or the database work it needs: the operation, its
// statements with their bound values, and the shape of the answer. A tool is
// a pure function from its typed arguments and a snapshot of the catalog to
// a plan; the runner (mcp/runner.hpp) carries the plan out.

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "db/dialect.hpp"
#include "db/types.hpp"
#include "error.hpp"
#include "json/value.hpp"
#include "mcp/arguments.hpp"

namespace mcp {

// What the tools read: the catalog as it was when the call began, and the
// SQL rules of the database.
struct Snapshot {
  std::shared_ptr<const db::Catalog> catalog;
  const db::Dialect* dialect;
};

// The table `name` names in the snapshot: the snapshot's own entry, through
// a pointer that keeps the snapshot alive, so nothing is copied. Fails with
// the error of `name` or the unknown-table error.
Result<std::shared_ptr<const db::TableInfo>> get_table(const Snapshot& snapshot,
                                                       const Result<TableName>& name);

// The catalog tools' output, known without the database.
struct Answer {
  json::Value output;
};

// The rows of a select: result column i is labelled `columns[i]` and read by
// the rule of that column of `table` (the snapshot's entry).
struct RowShape {
  std::shared_ptr<const db::TableInfo> table;
  std::vector<std::string> columns;
};

// db_refresh_schema: the schema read anew and swapped in whole;
// {"refreshed":true,"table_count":…}.
struct Inspect {};

// db_select: the rows; {"count":…,"rows":[…]}.
struct Fetch {
  db::Statement statement;
  RowShape rows;
};

// db_insert: the insert's answer (InsertAnswer); when the database returns no rows,
// `keys_given` (the primary-key values of each input row, or nothing when
// some row lacks one) stands in for them. The table (the snapshot's entry)
// tells the database how to read rows it returns.
struct Insert {
  db::Statement statement;
  std::shared_ptr<const db::TableInfo> table;
  std::vector<json::Value> keys_given;
};

// db_update of one entry, db_delete: {"rows_affected":…}.
struct Execute {
  db::Statement statement;
};

// db_update of a batch, db_transaction: the statements in one transaction;
// {"operations":[…],"rows_affected":sum}, with "committed":true when
// `committed` is set (db_transaction).
struct Transaction {
  std::vector<db::Statement> statements;
  bool committed = false;
};

using Work = std::variant<Inspect, Fetch, Insert, Execute, Transaction>;

using Plan = std::variant<Answer, Work>;

}  // namespace mcp
