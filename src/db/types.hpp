#pragma once

// Plain values shared by the database layer and the tools: the backend, the
// schema catalog, statements and insert results.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// The tables in listing order, indexed by schema and name as they are built:
// a lookup costs the same for the first table and the last of tens of
// thousands. A list grown or shrunk after the catalog was built is searched
// in order instead, so a catalog filled in place still answers right.
struct Catalog {
  std::vector<TableInfo> tables;

  Catalog() = default;
  // Implicit, so a list in braces is a catalog.
  Catalog(std::vector<TableInfo> tables);  // NOLINT(google-explicit-constructor)

  // Exact lookup; fails with "unknown table {schema}.{table}; call
  // db_refresh_schema if it was created recently".
  Result<const TableInfo*> table(std::string_view schema, std::string_view name) const;
  // The schemas that hold at least one table, each once, in ascending byte
  // order.
  std::vector<std::string_view> schemas() const;
  // The tables of one schema, in listing order.
  std::vector<const TableInfo*> tables_in(std::string_view schema) const;

 private:
  // Hashes a name as a std::string or a std::string_view alike, so a lookup
  // builds no string.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept {
      return std::hash<std::string_view>{}(name);
    }
  };
  struct SchemaIndex {
    std::vector<std::size_t> order;  // positions in `tables`, in listing order
    std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> by_name;
  };

  const TableInfo* indexed_table(std::string_view schema, std::string_view name) const;
  // Whether the index still describes `tables`.
  bool indexed() const noexcept { return indexed_ == tables.size(); }

  std::map<std::string, SchemaIndex, std::less<>> index_;
  std::size_t indexed_ = 0;  // tables.size() when the index was built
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
