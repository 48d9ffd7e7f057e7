#pragma once

// The one connected database: a backend (chosen by the URL from the table of
// db/backends.hpp) and a pool of its connections. Every operation is written
// once, over the backend's `Connection` (db/connection.hpp); nothing here
// names a backend but `backend()`. Copies share the pool.

#include <memory>
#include <string_view>

#include "db/types.hpp"

namespace db {

class Cancel;
class Dialect;
class Pool;
class RowSink;
struct PoolSettings;

class Database {
 public:
  // A database of `backend` with nothing connected: every operation reports
  // "database is not connected". For the layers above in tests.
  explicit Database(Backend backend) noexcept : backend_(backend) {}

  // Chooses the backend by the URL's prefix ("sqlite:", "mysql:",
  // "postgres:", "postgresql:"), opens the pool and takes one connection
  // (waiting at most the pool's acquire timeout). Blocks the caller.
  static Result<Database> connect(std::string_view url);
  // The same with pool settings of the caller's choice (a small pool, a short
  // acquire timeout).
  static Result<Database> connect(std::string_view url, const PoolSettings& settings);

  Backend backend() const noexcept { return backend_; }
  // The SQL rules of this backend: quoting, placeholders, casts.
  const Dialect& dialect() const noexcept;

  // Every operation below takes a pooled connection on a thread of the
  // database layer and reports through `done` on that thread; the caller's
  // thread never blocks.

  // Reads every base table of every user schema.
  void inspect(Callback<Catalog> done) const;
  // Runs a query; each row is written to `out` with its members named by
  // `names` (the i-th name labels the i-th result column). `out` must stay
  // until `done` has run.
  // The table is shared, not copied: callers pass the catalog snapshot's own
  // entry (an aliasing pointer that keeps the snapshot alive).
  // A request on `cancel` stops the query: one still waiting for a connection
  // never runs, one running ends with the database's error. Only reads take
  // one; a write always runs to its end.
  void fetch(Statement statement, std::shared_ptr<const TableInfo> table,
             std::vector<std::string> names, RowSink& out, Callback<void> done,
             std::shared_ptr<Cancel> cancel = nullptr) const;
  // Runs an INSERT built for this backend; the rows it returns are written
  // to `out`, which must stay until `done` is called (a write that runs
  // again in a new transaction restarts it first).
  void insert(Statement statement, std::shared_ptr<const TableInfo> table, RowSink& out,
              Callback<MutationResult> done) const;
  // Runs one statement; the count of affected rows.
  void execute(Statement statement, Callback<std::uint64_t> done) const;
  // Runs the statements in order on one connection inside one transaction;
  // all or nothing.
  void transaction(std::vector<Statement> statements,
                   Callback<std::vector<std::uint64_t>> done) const;

 private:
  Database(Backend backend, std::shared_ptr<Pool> pool) noexcept;

  // Runs `work(Connection&)` on a pooled connection, settles the connection
  // and reports the work's result through `done`.
  template <class T, class Work>
  void run(Callback<T> done, Work work) const;

  Backend backend_;
  std::shared_ptr<Pool> pool_;  // null when nothing is connected
};

// Blocking conveniences for start-up and tests: run the operation and wait.
Result<Catalog> inspect_blocking(const Database& db);

}  // namespace db
