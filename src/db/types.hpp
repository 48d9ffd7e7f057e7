#pragma once

// Plain values shared by the database layer and the tools: the backend, the
// schema catalog, statements and insert results.

#include <atomic>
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

// A text made from one catalog entry by a pure function of the entry and a
// dialect (`key`), kept with the entry the first time it is asked for: the
// callers after that read it instead of making it again. Thread-safe; the
// entries of a catalog are not changed once it is read, so a kept text never
// goes stale. A copy starts without one (it may be changed before it is
// read), and it takes no part in comparing entries.
class KeptText {
 public:
  KeptText() = default;
  KeptText(const KeptText&) noexcept {}
  KeptText& operator=(const KeptText&) noexcept {
    reset();
    return *this;
  }
  ~KeptText() { reset(); }
  bool operator==(const KeptText&) const noexcept { return true; }

  // The text made for `key`: the kept one, or `make()` (void(std::string&))
  // written into `scratch` when another key's text is kept.
  template <class Make>
  std::string_view get(const void* key, std::string& scratch, Make make) const {
    const Kept* kept = kept_.load(std::memory_order_acquire);
    if (kept == nullptr) {
      auto* fresh = new Kept{key, {}};
      make(fresh->text);
      // two threads may make it at once: the first one kept is the one read
      if (kept_.compare_exchange_strong(kept, fresh, std::memory_order_acq_rel)) {
        kept = fresh;
      } else {
        delete fresh;
      }
    }
    if (kept->key == key) return kept->text;
    scratch.clear();
    make(scratch);
    return scratch;
  }

 private:
  struct Kept {
    const void* key;
    std::string text;
  };
  void reset() noexcept { delete kept_.exchange(nullptr, std::memory_order_acq_rel); }

  mutable std::atomic<const Kept*> kept_{nullptr};
};

struct TableInfo {
  std::string schema;
  std::string name;
  std::vector<ColumnInfo> columns;
  // "SELECT {item},... FROM {table}" with the select item of every column,
  // as the tools' planner writes it for a dialect (mcp/builders.cpp).
  KeptText select_all;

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

// What an INSERT reports beside the rows it returns (those go to a RowSink).
struct MutationResult {
  std::uint64_t rows_affected = 0;
  std::optional<std::uint64_t> last_insert_id;
};

// Whether a connection lost after a statement went out leaves its effect in
// doubt: a write in autocommit or a COMMIT may have been applied before the
// server went away; a read, or a statement inside an open transaction (rolled
// back with the session), not.
enum class Outcome { Certain, Unknown };

// The error of a connection that went away with a statement on it, told by
// `message`; `sent` whether the statement had gone out. The one place that
// decides from the outcome whether the caller hears that it "may have been
// applied" (ErrorKind::LostAfterSend), so that a write in doubt is never taken
// for "nothing changed".
Error lost_connection(std::string message, bool sent, Outcome outcome);

// "pool timed out while waiting for an open connection", of kind PoolTimeout;
// with `cause`, what the last attempt to connect ran into.
Error pool_timed_out();
Error pool_timed_out(Error cause);

// Completion of an asynchronous database operation. It is called exactly
// once, on a thread of the database layer.
template <class T>
using Callback = std::move_only_function<void(Result<T>)>;

}  // namespace db
