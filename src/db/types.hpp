#pragma once

// Plain values shared by the database layer and the tools: the backend, the
// schema catalog, statements and insert results.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json/value.hpp"

namespace db {

enum class Backend { Sqlite, Postgres, MySql };

struct ColumnInfo {
  std::string name;
  std::string data_type;
  std::string native_type;
  bool nullable = false;
  bool primary_key = false;

  json::Value to_json() const;
  bool operator==(const ColumnInfo&) const = default;
};

struct TableInfo {
  std::string schema;
  std::string name;
  std::vector<ColumnInfo> columns;

  // {"columns":[...],"name":...,"schema":...}
  json::Value to_json() const;
  // The column with exactly this name, or nullptr.
  const ColumnInfo* column(std::string_view name) const;
  bool operator==(const TableInfo&) const = default;
};

struct Catalog {
  std::vector<TableInfo> tables;

  // Exact lookup; fails with "unknown table {schema}.{table}; call
  // db_refresh_schema if it was created recently".
  Result<const TableInfo*> table(std::string_view schema, std::string_view name) const;
};

// Fails with "unknown column {key} on {schema}.{table}" at the first key (in
// key order) that is not a column of the table.
Result<void> validate_columns(const TableInfo& table, const json::Object& object);
// The column of `table` named `name`, or the unknown-column error above.
Result<const ColumnInfo*> checked_column(const TableInfo& table, std::string_view name);

struct Statement {
  std::string sql;
  std::vector<json::Value> params;
};

struct MutationResult {
  std::uint64_t rows_affected = 0;
  std::optional<json::Value> last_insert_id;
  std::vector<json::Value> rows;

  // "last_insert_id" when present, "rows" when not empty, "rows_affected".
  json::Value to_json() const;
};

// Whether a connection lost after a statement went out leaves its effect in
// doubt: a write in autocommit or a COMMIT may have been applied before the
// server went away; a read, or a statement inside an open transaction (rolled
// back with the session), not.
enum class Outcome { Certain, Unknown };

// Added to a client's message when the connection was lost after a write (in
// autocommit) or a COMMIT had been sent: the server may have applied it before
// it went away, so the caller must not take the failure as "nothing changed".
inline constexpr std::string_view lost_after_send =
    "; the connection was lost after the statement was sent, so it may have been applied";

// Completion of an asynchronous database operation. It is called exactly
// once, on a thread of the database layer.
template <class T>
using Callback = std::move_only_function<void(Result<T>)>;

}  // namespace db
