#pragma once

// The SQLite backend's connection and the pieces its files share. Each
// concern has a file of its own, and only these include <sqlite3.h>:
//   sqlite.cpp             opening a database, the operations, settling
//   sqlite_statements.cpp  prepared statements and their cache
//   sqlite_values.cpp      binding values and decoding rows
//   sqlite_catalog.cpp     the catalog reader
//   sqlite_writes.cpp      group commit's threads (its decisions:
//                          db/group_commit.hpp)
//   sqlite_like.cpp        LIKE that a stopped read stops inside a match too

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection.hpp"
#include "db/sqlite/sqlite_column.hpp"
#include "db/statement_cache.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace db::sqlite {

struct Close {
  void operator()(sqlite3* db) const noexcept;  // sqlite3_close_v2
};
using DbPtr = std::unique_ptr<sqlite3, Close>;

struct Finalize {
  void operator()(sqlite3_stmt* s) const noexcept;  // sqlite3_finalize
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, Finalize>;

// "error returned from database: (code: {extended code}) {message}" of the
// last failed call on `db`.
Error database_error(sqlite3* db);

// A statement taken from the cache. It is reset when the work with it is
// done, so it holds no lock and no bound value while it waits for its next
// use.
class Active {
 public:
  explicit Active(sqlite3_stmt* s) noexcept : s_(s) {}
  ~Active();
  Active(Active&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  Active(const Active&) = delete;
  Active& operator=(const Active&) = delete;
  Active& operator=(Active&&) = delete;

  // nullptr for a text without any statement (blank or only comments).
  sqlite3_stmt* get() const noexcept { return s_; }

 private:
  sqlite3_stmt* s_;
};

// Binds `value` as the `index`th parameter (from 1) by its JSON kind: null,
// 0 or 1 for a boolean, a 64-bit integer or a double for a number (an
// unsigned integer beyond the signed range is refused), text for a string
// and the compact JSON text for an array or object.
Result<void> bind_value(sqlite3_stmt* stmt, int index, const json::Value& value);

// The current row of `stmt` laid out by `layout`, each column read by its
// rule and written to `out`; `scratch` is room reused from value to value.
void write_row(const RowLayout<ColumnRule>& layout, sqlite3_stmt* stmt, RowSink& out,
               std::string& scratch);

// Every column of every table of every attached database but "temp".
Result<std::vector<CatalogRow>> read_catalog(sqlite3* db);

// "text LIKE pattern" as SQLite matches it; `stopped` when `stop` was set
// while it ran.
enum class LikeResult { match, no_match, stopped };
LikeResult like(std::string_view pattern, std::string_view text, const std::atomic<bool>& stop);

// Puts that LIKE in place of the library's on `db`: a match then ends with
// SQLITE_INTERRUPT once `stop` is set. `stop` outlives `db`.
bool install_like(sqlite3* db, const std::atomic<bool>& stop);

// The writes of one pool's connections, committed in groups
// (sqlite_writes.cpp).
class WriteQueue;
std::shared_ptr<WriteQueue> make_write_queue();

class Connection final : public db::Connection {
 public:
  // Columns are read by the rule of their declared type; a name that is not
  // a column of the table reads as an untyped one.
  using Rule = ColumnRule;
  static Rule rule_of(const ColumnInfo* column) {
    return column_rule(column ? column->data_type : std::string_view());
  }

  Connection(DbPtr db, std::shared_ptr<WriteQueue> writes);

  // A local file or memory database does not go away under an open handle.
  bool alive() override { return true; }
  bool always_alive() const noexcept override { return true; }
  void settle() override;

  Result<void> begin() override { return exec("BEGIN"); }
  Result<void> commit() override { return exec("COMMIT"); }
  Result<std::uint64_t> execute(const Statement& statement, Outcome outcome) override;
  Result<void> fetch(const Statement& statement, const TableInfo& table,
                     const std::vector<std::string>& names, RowSink& out, Cancel* cancel) override;
  Result<MutationResult> insert(const Statement& statement, const TableInfo& table,
                                RowSink& out) override;
  Result<std::vector<CatalogRow>> catalog_rows() override { return read_catalog(db()); }

  // Every write of the pool's connections is committed in a group (see
  // db/group_commit.hpp); one that cannot be grouped runs alone, in its turn.
  Result<void> write(WriteScope scope, std::span<const Statement> statements,
                     const WriteWork& work) override;

  // What a group asks of its leader's connection (group_commit::run_group).
  // Runs a statement of the service's own (BEGIN, COMMIT, savepoints).
  Result<void> exec(std::string_view sql);
  bool in_transaction() const noexcept;
  std::optional<Error> deferred_violation() const;
  Result<void> write_alone(WriteScope scope, const WriteWork& work) {
    return db::Connection::write(scope, {}, work);
  }

  // Where this connection's writer waits for its group. Shared, so that a
  // leader may wake it after letting go of the queue's lock even when the
  // connection is closed in between.
  const std::shared_ptr<std::condition_variable>& waiter() const noexcept { return waiter_; }

 private:
  // How the rows an INSERT ... RETURNING * gives are read, for one table
  // entry and the names of the columns returned (see read_inserted in
  // sqlite_values.cpp).
  struct InsertedShape {
    TableInfo table;
    std::vector<std::string> returned;  // the names, in the order returned
    std::string cast_sql;               // empty when no column is cast
    std::vector<int> sources;           // the returned column of each of `names`
    std::vector<std::string> names;     // the entry's columns that were returned
    RowLayout<Rule> layout;             // points into `names`

    InsertedShape(const TableInfo& t, sqlite3_stmt* stmt);
    // Whether this shape reads `stmt`'s rows for the entry `t`.
    bool fits(const TableInfo& t, sqlite3_stmt* stmt) const;
  };

  // How the rows of a select are laid out, for one table entry and one list
  // of names: worked out when the statement first runs and kept with it.
  struct RowsShape {
    TableInfo table;
    std::vector<std::string> names;
    RowLayout<Rule> layout;  // points into `names`

    RowsShape(const TableInfo& t, const std::vector<std::string>& n);
  };

  // A statement kept prepared, and the shape its rows were last read in.
  struct Prepared {
    StmtPtr stmt;
    std::unique_ptr<const RowsShape> rows;
    // How many times SQLite had prepared it again (for a schema changed
    // under it) when its selected columns last read by the rules of their
    // declared types; -1 until they first did.
    int types_checked_at = -1;
  };

  sqlite3* db() const noexcept { return db_.get(); }

  // The prepared form of `sql`, from the cache or prepared now; `kept`, when
  // given, receives its cache entry (none for a text without a statement).
  Result<Active> prepare(std::string_view sql, Prepared** kept = nullptr);
  // The prepared statement for `statement.sql` with every value bound.
  Result<Active> query(const Statement& statement, Prepared** kept = nullptr);
  // The layout of `entry`'s rows for `table` and `names`, made anew only when
  // they differ from the last ones it served.
  static const RowLayout<Rule>& rows_layout(Prepared& entry, const TableInfo& table,
                                            const std::vector<std::string>& names);
  // Fails when a column of `names` in `table` is now declared with a type
  // read by another rule than the entry's.
  Result<void> check_declared_types(const TableInfo& table, const std::vector<std::string>& names);
  // True when `rest` holds no further statement.
  bool only_blank(std::string_view rest);
  // Steps through the statement to its end; the rows it changed.
  Result<std::uint64_t> run_to_end(sqlite3_stmt* stmt);
  Result<MutationResult> read_inserted(sqlite3_stmt* stmt, const TableInfo& table, RowSink& rows);

  // Set while a read is asked to stop; the progress handler and LIKE look
  // at it, as the library's own interrupt is lost on a statement that has
  // not begun to step and never reaches inside a LIKE.
  std::atomic<bool> stopping_{false};
  DbPtr db_;  // declared after `stopping_` and before the statements
  std::shared_ptr<WriteQueue> writes_;
  std::shared_ptr<std::condition_variable> waiter_;
  StatementCache<Prepared> cache_;
  // The shape of the last table inserted into: inserts mostly repeat one.
  std::unique_ptr<const InsertedShape> inserted_;
};

}  // namespace db::sqlite
