#pragma once

// The one shape of a backend: a pooled client connection behind one
// interface. A backend implements what truly differs (begin and commit, run a
// statement, read rows, insert, read its catalog, and how it settles and
// checks a connection); the operations of `Database` are written once over
// it (database.cpp).

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "db/cancel.hpp"
#include "db/pool.hpp"
#include "db/rows.hpp"
#include "db/types.hpp"

namespace db {

// What stands or falls together in one write.
enum class WriteScope {
  // One statement, outside any transaction: when it fails, what it leaves is
  // what the backend leaves of a failed statement.
  Statement,
  // Several statements: all of them or none.
  Transaction,
};

class Connection;

// The work of one write, run on the connection that writes it.
using WriteWork = std::function<Result<void>(Connection&)>;

// A pooled client connection of one backend. It runs one statement at a time
// on a pool thread; every call reports failures as the client's message, and
// marks the connection `broken` when it is lost. `settle()` (from
// PooledConnection) rolls back whatever is left open.
class Connection : public PooledConnection {
 public:
  // Open and end a transaction; a lost COMMIT leaves its effect in doubt
  // (see Outcome).
  virtual Result<void> begin() = 0;
  virtual Result<void> commit() = 0;

  // Runs `statement` to its end: the rows it changed.
  virtual Result<std::uint64_t> execute(const Statement& statement, Outcome outcome) = 0;

  // Runs a query and writes its rows to `out`: one row per result row, the
  // i-th name labelling the i-th result column, each read by its column's
  // entry in `table` (see RowLayout). On failure `out` holds what was
  // written before it, and is not to be used. A request on `cancel` (when given)
  // stops the query with the database's own error, or keeps it from
  // starting; the connection stays fit for the next job either way.
  virtual Result<void> fetch(const Statement& statement, const TableInfo& table,
                             const std::vector<std::string>& names, RowSink& out,
                             Cancel* cancel) = 0;

  // Runs an INSERT built for this backend and writes the rows it returns (or
  // those it knows were inserted) to `out`; on failure `out` holds what was
  // written before it, and is not to be used.
  virtual Result<MutationResult> insert(const Statement& statement, const TableInfo& table,
                                        RowSink& out) = 0;

  // Every column of every base table of the user schemas.
  virtual Result<std::vector<CatalogRow>> catalog_rows() = 0;

  // Runs `work`, a write of `scope` that runs `statements` in order, and
  // gives its result once it is durable.
  //
  // By default alone, on this connection: a statement runs as it is, a
  // transaction between BEGIN and COMMIT, rolled back (`settle()`) on any
  // failure.
  //
  // A backend that admits one writer at a time may group writes instead: run
  // `work` on another connection of the pool, as one member of a group of
  // concurrent writes that share a transaction, and report only after that
  // transaction ended. Each member then gets what it would get alone: its own
  // result or its own error (a failed member is undone alone), or, when the
  // shared COMMIT fails, the COMMIT's error. `work` may run more than once
  // (when the group has to start again); only the result of its last run
  // counts.
  virtual Result<void> write(WriteScope scope, std::span<const Statement> statements,
                             const WriteWork& work);
};

// Creates a pool whose `opener` makes connections of one backend (each a
// Connection) and takes one connection from it, waiting at most the acquire
// timeout, so a bad URL, an unreachable server or a missing file fails here
// rather than at the first call.
Result<std::shared_ptr<Pool>> open_pool(Pool::Opener opener, const PoolSettings& settings);

}  // namespace db
