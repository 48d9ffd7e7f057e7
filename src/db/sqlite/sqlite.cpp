// The SQLite backend: its Connection (db/connection.hpp) and opening a pool of
// them from a sqlite: URL. The connection's concerns each have a file (see
// db/sqlite/sqlite_connection.hpp); this one opens databases and runs the
// operations.
//
// Writes are committed in groups: SQLite admits one writer at a time, and
// each COMMIT waits for its journal to reach the disk, so concurrent writers
// would be bound by that sync. Every write of the pool's connections queues
// in one WriteQueue and the first waiting writer that finds no group running
// leads a group sharing one transaction (db/group_commit.hpp); reads do not
// queue.

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "db/sqlite/sqlite.hpp"
#include "db/sqlite/sqlite_connection.hpp"
#include "db/sqlite/sqlite_url.hpp"

namespace db::sqlite {

namespace {

// Distinct statements kept prepared on one connection; the least recently
// used one is finalized beyond this.
constexpr std::size_t statement_cache_size = 100;
// Bytes of page cache a connection keeps between jobs: enough for a small
// table and its indexes to stay read, little enough that a pool of idle
// connections holds a few megabytes at most.
constexpr int settled_cache_limit = 1024 * 1024;
constexpr int busy_timeout_ms = 5000;

// Settings that keep every name meaning what the schema says it means, and
// the database's own machinery out of reach of the statements quarrow runs:
//  - a double-quoted name is always a name, never a string literal (the
//    legacy default), so a column the catalog still lists but the table no
//    longer has is "no such column", not a constant that matches every row;
//  - defensive: the shadow tables of a virtual table (an FTS index's data)
//    are read-only, as are the schema and the journal mode;
//  - no writable schema, no extension loading, no fts3_tokenizer() taking a
//    pointer.
// trusted_schema stays on: off, a trigger that keeps an FTS5 index up to
// date ("unsafe use of virtual table") and a view or trigger calling the
// JSON functions stop working, and the schema is the operator's, not the
// client's.
// Each must hold: a library that refuses one fails the open.
struct Setting {
  int op;
  int value;
  const char* name;
};
constexpr Setting settings[] = {
    {SQLITE_DBCONFIG_DQS_DML, 0, "dqs_dml"},
    {SQLITE_DBCONFIG_DQS_DDL, 0, "dqs_ddl"},
    {SQLITE_DBCONFIG_DEFENSIVE, 1, "defensive"},
    {SQLITE_DBCONFIG_WRITABLE_SCHEMA, 0, "writable_schema"},
    {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, "load_extension"},
    {SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, "fts3_tokenizer"},
};

Result<void> harden(sqlite3* db) {
  for (const Setting& s : settings) {
    int now = -1;
    if (sqlite3_db_config(db, s.op, s.value, &now) != SQLITE_OK || now != s.value) {
      return fail(std::string("SQLite refused the connection setting ") + s.name);
    }
  }
  return {};
}

Result<DbPtr> open_database(const Target& t) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(t.filename.c_str(), &raw, t.flags, nullptr);
  DbPtr db(raw);
  if (rc != SQLITE_OK) {
    if (!db) return fail("error returned from database: (code: 7) out of memory");
    return std::unexpected(database_error(db.get()));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  if (auto set = harden(db.get()); !set) return std::unexpected(std::move(set.error()));
  // The client's own session defaults: wait for locks instead of failing at
  // once, and enforce foreign keys.
  sqlite3_busy_timeout(db.get(), busy_timeout_ms);
  if (sqlite3_exec(db.get(), "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(database_error(db.get()));
  }
  return db;
}

// A new connection parses the whole schema before its first statement;
// preparing one here does it while no caller waits. A failure is left for
// the first real statement to meet.
void read_schema(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_schema LIMIT 0", -1, &stmt, nullptr);
  sqlite3_finalize(stmt);
}

}  // namespace

void Close::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

Error database_error(sqlite3* db) {
  return Error(ErrorKind::Rejected, "error returned from database: (code: " +
                                         std::to_string(sqlite3_extended_errcode(db)) + ") " +
                                         sqlite3_errmsg(db));
}

namespace {

// Every so many virtual machine steps a statement looks whether its read was
// asked to stop.
constexpr int steps_between_looks = 1000;

int stop_requested(void* stopping) {
  return static_cast<const std::atomic<bool>*>(stopping)->load(std::memory_order_relaxed) ? 1 : 0;
}

}  // namespace

Connection::Connection(DbPtr db, std::shared_ptr<WriteQueue> writes)
    : db_(std::move(db)),
      writes_(std::move(writes)),
      waiter_(std::make_shared<std::condition_variable>()),
      cache_(statement_cache_size) {
  sqlite3_progress_handler(db_.get(), steps_between_looks, stop_requested, &stopping_);
  install_like(db_.get(), stopping_);
}

// A connection goes back to the pool only outside any transaction; if a
// rollback cannot close one, the connection is dropped instead. A page cache
// that a large read filled is emptied: an idle connection holds no more than
// the pages a small statement needs.
void Connection::settle() {
  if (in_transaction()) {
    (void)exec("ROLLBACK");
    if (in_transaction()) broken = true;
  }
  int used = 0;
  int highwater = 0;
  sqlite3_db_status(db(), SQLITE_DBSTATUS_CACHE_USED, &used, &highwater, 0);
  if (used > settled_cache_limit) sqlite3_db_release_memory(db());
}

bool Connection::in_transaction() const noexcept { return sqlite3_get_autocommit(db()) == 0; }

// Alone, a statement with a deferred violation fails as it commits, and a
// transaction fails at its COMMIT; both with this error.
std::optional<Error> Connection::deferred_violation() const {
  int deferred = 0;
  int highwater = 0;
  sqlite3_db_status(db(), SQLITE_DBSTATUS_DEFERRED_FKS, &deferred, &highwater, 0);
  if (deferred == 0) return std::nullopt;
  return Error(ErrorKind::Rejected, "error returned from database: (code: " +
                                         std::to_string(SQLITE_CONSTRAINT_FOREIGNKEY) +
                                         ") FOREIGN KEY constraint failed");
}

// A file's writes are never in doubt: there is no connection to lose.
Result<std::uint64_t> Connection::execute(const Statement& statement, Outcome) {
  auto active = query(statement);
  if (!active) return std::unexpected(std::move(active.error()));
  return run_to_end(active->get());
}

Result<void> Connection::fetch(const Statement& statement, const TableInfo& table,
                               const std::vector<std::string>& names, RowSink& out,
                               Cancel* cancel) {
  // Lowered once the read is over and no interrupt can come any more.
  struct Lower {
    std::atomic<bool>& flag;
    ~Lower() { flag.store(false, std::memory_order_relaxed); }
  } lower{stopping_};
  const Cancel::Running running(cancel, [this] {
    stopping_.store(true, std::memory_order_relaxed);
    sqlite3_interrupt(db());
  });
  if (running.stopped_before()) return fail(cancelled_message);
  Prepared* kept = nullptr;
  auto active = query(statement, &kept);
  if (!active) return std::unexpected(std::move(active.error()));
  sqlite3_stmt* stmt = active->get();
  if (!stmt) return {};
  const RowLayout<Rule>& layout = rows_layout(*kept, table, names);
  int rc = sqlite3_step(stmt);
  // A statement prepared now, or prepared again by that first step because
  // the schema changed, reads the columns as they are declared now, but by
  // the rules of the entry's types: those must still be the same rules.
  // Checked before any row is written, and again on each run until it holds.
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
    const int prepared_again = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
    if (prepared_again != kept->types_checked_at) {
      if (auto same = check_declared_types(table, names); !same) return same;
      kept->types_checked_at = prepared_again;
    }
  }
  layout.declare(out);
  std::string scratch;
  for (; rc == SQLITE_ROW; rc = sqlite3_step(stmt)) write_row(layout, stmt, out, scratch);
  if (rc != SQLITE_DONE) return std::unexpected(database_error(db()));
  return {};
}

// A column the table no longer has (the statement would not have prepared)
// or a table SQLite keeps no column types for (a view) is not compared.
Result<void> Connection::check_declared_types(const TableInfo& table,
                                              const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const ColumnInfo* column = table.column(name);
    if (column == nullptr) continue;
    const char* declared = nullptr;
    if (sqlite3_table_column_metadata(db(), table.schema.c_str(), table.name.c_str(), name.c_str(),
                                      &declared, nullptr, nullptr, nullptr, nullptr) != SQLITE_OK) {
      continue;
    }
    if (column_rule(declared ? declared : "") != rule_of(column)) {
      return fail("column " + name + " of " + table.schema + "." + table.name +
                  " changed type since the catalog was read; call db_refresh_schema");
    }
  }
  return {};
}

Result<MutationResult> Connection::insert(const Statement& statement, const TableInfo& table,
                                          RowSink& out) {
  auto active = query(statement);
  if (!active) return std::unexpected(std::move(active.error()));
  return read_inserted(active->get(), table, out);
}

Result<std::uint64_t> Connection::run_to_end(sqlite3_stmt* stmt) {
  if (!stmt) return 0;
  const auto before = sqlite3_total_changes64(db());
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return std::unexpected(database_error(db()));
  // A statement that changed nothing (a SELECT, DDL, an UPDATE without
  // matches) leaves the count of an earlier one behind; ignore it then.
  if (sqlite3_total_changes64(db()) == before) return 0;
  return static_cast<std::uint64_t>(sqlite3_changes64(db()));
}

Result<std::shared_ptr<Pool>> open(std::string_view url, const PoolSettings& settings) {
  auto target = parse_url(url);
  if (!target) return std::unexpected(std::move(target.error()));

  // An in-memory database lives as long as one connection to it is open; the
  // keeper holds it for the pool's life while pooled connections come and go.
  std::shared_ptr<sqlite3> keeper;
  if (target->memory) {
    auto db = open_database(*target);
    if (!db) return std::unexpected(std::move(db.error()));
    keeper = std::shared_ptr<sqlite3>(db->release(), Close{});
  }

  auto opener =
      [t = *target, keeper, writes = make_write_queue()](
          std::chrono::steady_clock::time_point) -> Result<std::unique_ptr<PooledConnection>> {
    auto db = open_database(t);
    if (!db) return std::unexpected(std::move(db.error()));
    read_schema(db->get());
    return std::make_unique<Connection>(std::move(*db), writes);
  };
  // A connection reads the schema once it is open, before any job waits on
  // it: at tens of thousands of tables that takes a second or more.
  PoolSettings ahead = settings;
  ahead.open_ahead = true;
  return open_pool(std::move(opener), ahead);
}

}  // namespace db::sqlite
