#pragma once

// The one shape of a backend. A backend supplies a connection type (the
// `Connection` concept below) and a function that reads its URL into a pool
// opener; everything else (the five operations, the pool, the check that a
// first connection can be made) is written once here, over the connection
// type. `Engine` is what `Database` holds: the operations behind one virtual
// interface, implemented once by `PooledEngine<C>` for every backend.

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The work of one write, run on the connection that writes it.
template <class C>
using WriteWork = std::function<Result<void>(C&)>;

// A pooled client connection of one backend. It runs one statement at a time
// on a pool thread; every call below reports failures as the client's
// message, and marks the connection `broken` when it is lost.
//
//   Rule                 how a selected column is read (see RowLayout)
//   rule_of(column)      the Rule of a column, once per statement; `column` is
//                        null for a name that is not a column of the table
//   begin(), commit()    open and end a transaction; a lost COMMIT leaves its
//                        effect in doubt (see Outcome)
//   execute(s, outcome)  runs `s` to its end: the rows it changed
//   fetch(s, layout)     runs a query: one object per row, by `layout`
//   insert(s, table)     runs an INSERT built for this backend
//   catalog_rows()       every column of every base table of the user schemas
//
// `settle()` (from PooledConnection) rolls back whatever is left open.
//
// A backend that admits one writer at a time may also offer
//
//   write_grouped(scope, statements, work)
//                        runs `work` (a WriteWork<C>), which runs
//                        `statements`, as one member of a group of writes
//                        sharing one transaction (see operations::write)
//
// and then every write of the pool goes through it.
template <class C>
concept Connection = std::derived_from<C, PooledConnection> &&
    requires(C& c, const Statement& s, Outcome outcome, const TableInfo& table,
             const ColumnInfo* column, const RowLayout<typename C::Rule>& layout) {
  { C::rule_of(column) } -> std::same_as<typename C::Rule>;
  { c.begin() } -> std::same_as<Result<void>>;
  { c.commit() } -> std::same_as<Result<void>>;
  { c.execute(s, outcome) } -> std::same_as<Result<std::uint64_t>>;
  { c.fetch(s, layout) } -> std::same_as<Result<std::vector<json::Value>>>;
  { c.insert(s, table) } -> std::same_as<Result<MutationResult>>;
  { c.catalog_rows() } -> std::same_as<Result<std::vector<CatalogRow>>>;
};

// The operations, each run on one connection it is handed.
namespace operations {

// Runs `work`, a write of `scope` that runs `statements` in order, and gives
// its result once it is durable.
//
// Alone (the default), on `c`: a statement runs as it is, a transaction
// between BEGIN and COMMIT, rolled back (`settle()`) on any failure.
//
// Grouped (where C offers `write_grouped`): the backend may run `work` on
// another connection of the pool, as one member of a group of concurrent
// writes that share a transaction, and reports only after that transaction
// ended. Each member gets what it would get alone: its own result or its own
// error (a failed member is undone alone), or, when the shared COMMIT fails,
// the COMMIT's error. `work` may then run more than once (when the group has
// to start again); only the result of its last run counts. A write the
// backend cannot group (by its `statements`) runs alone, in its turn.
template <class T, Connection C, class Work>
Result<T> write(C& c, WriteScope scope, std::span<const Statement> statements, Work work) {
  if constexpr (requires(WriteWork<C> w) {
                  {
                    c.write_grouped(scope, statements, std::move(w))
                    } -> std::same_as<Result<void>>;
                }) {
    std::optional<T> value;
    auto done = c.write_grouped(scope, statements, [&](C& writer) -> Result<void> {
      auto result = work(writer);
      if (!result) return std::unexpected(std::move(result.error()));
      value = std::move(*result);
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return std::move(*value);
  } else {
    if (scope == WriteScope::Statement) return work(c);
    if (auto begun = c.begin(); !begun) return std::unexpected(std::move(begun.error()));
    auto rollback = [&](Error e) -> Result<T> {
      c.settle();
      return std::unexpected(std::move(e));
    };
    auto result = work(c);
    if (!result) return rollback(std::move(result.error()));
    if (auto committed = c.commit(); !committed) return rollback(std::move(committed.error()));
    return result;
  }
}

template <Connection C>
Result<Catalog> inspect(C& c) {
  auto rows = c.catalog_rows();
  if (!rows) return std::unexpected(std::move(rows.error()));
  return Catalog{group_tables(std::move(*rows))};
}

template <Connection C>
Result<std::vector<json::Value>> fetch(C& c, const Statement& statement, const TableInfo& table,
                                       const std::vector<std::string>& names) {
  const RowLayout<typename C::Rule> layout(table, names, &C::rule_of);
  return c.fetch(statement, layout);
}

template <Connection C>
Result<MutationResult> insert(C& c, const Statement& statement, const TableInfo& table) {
  return write<MutationResult>(c, WriteScope::Statement, {&statement, 1},
                               [&](C& writer) { return writer.insert(statement, table); });
}

// Outside a transaction a write lost after it was sent may have been applied.
template <Connection C>
Result<std::uint64_t> execute(C& c, const Statement& statement) {
  return write<std::uint64_t>(c, WriteScope::Statement, {&statement, 1}, [&](C& writer) {
    return writer.execute(statement, Outcome::Unknown);
  });
}

// Each statement in order, all or none (a statement lost inside the
// transaction is rolled back with the session, so its outcome is certain);
// the first failure is reported.
template <Connection C>
Result<std::vector<std::uint64_t>> transaction(C& c, const std::vector<Statement>& statements) {
  return write<std::vector<std::uint64_t>>(
      c, WriteScope::Transaction, statements, [&](C& writer) -> Result<std::vector<std::uint64_t>> {
        std::vector<std::uint64_t> counts;
        counts.reserve(statements.size());
        for (const Statement& statement : statements) {
          auto changed = writer.execute(statement, Outcome::Certain);
          if (!changed) return std::unexpected(std::move(changed.error()));
          counts.push_back(*changed);
        }
        return counts;
      });
}

}  // namespace operations

// The database operations of one connected backend. Each takes a pooled
// connection on a pool thread and reports through `done` on that thread.
class Engine {
 public:
  virtual ~Engine() = default;

  virtual void inspect(Callback<Catalog> done) const = 0;
  virtual void fetch(Statement statement, std::shared_ptr<const TableInfo> table,
                     std::vector<std::string> names,
                     Callback<std::vector<json::Value>> done) const = 0;
  virtual void insert(Statement statement, std::shared_ptr<const TableInfo> table,
                      Callback<MutationResult> done) const = 0;
  virtual void execute(Statement statement, Callback<std::uint64_t> done) const = 0;
  virtual void transaction(std::vector<Statement> statements,
                           Callback<std::vector<std::uint64_t>> done) const = 0;
};

// The operations over a pool of connections of type C.
template <Connection C>
class PooledEngine final : public Engine {
 public:
  explicit PooledEngine(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  void inspect(Callback<Catalog> done) const override {
    run<Catalog>(std::move(done), [](C& c) { return operations::inspect(c); });
  }
  void fetch(Statement statement, std::shared_ptr<const TableInfo> table,
             std::vector<std::string> names,
             Callback<std::vector<json::Value>> done) const override {
    run<std::vector<json::Value>>(
        std::move(done),
        [statement = std::move(statement), table = std::move(table), names = std::move(names)](
            C& c) { return operations::fetch(c, statement, *table, names); });
  }
  void insert(Statement statement, std::shared_ptr<const TableInfo> table,
              Callback<MutationResult> done) const override {
    run<MutationResult>(std::move(done),
                        [statement = std::move(statement), table = std::move(table)](C& c) {
                          return operations::insert(c, statement, *table);
                        });
  }
  void execute(Statement statement, Callback<std::uint64_t> done) const override {
    run<std::uint64_t>(std::move(done), [statement = std::move(statement)](C& c) {
      return operations::execute(c, statement);
    });
  }
  void transaction(std::vector<Statement> statements,
                   Callback<std::vector<std::uint64_t>> done) const override {
    run<std::vector<std::uint64_t>>(std::move(done), [statements = std::move(statements)](C& c) {
      return operations::transaction(c, statements);
    });
  }

 private:
  template <class T, class Work>
  void run(Callback<T> done, Work work) const {
    with_connection<C, T>(pool_, std::move(done), std::move(work));
  }

  std::shared_ptr<Pool> pool_;
};

// Creates the pool and takes one connection from it (waiting at most the
// acquire timeout), so a bad URL, an unreachable server or a missing file
// fails here rather than at the first call.
template <Connection C>
Result<std::shared_ptr<const Engine>> open_engine(Pool::Opener opener,
                                                  const PoolSettings& settings) {
  auto pool = Pool::create(std::move(opener), settings);
  if (auto first = take_first_connection(*pool); !first) {
    return std::unexpected(std::move(first.error()));
  }
  return std::make_shared<const PooledEngine<C>>(std::move(pool));
}

// The backends: each reads its URL, then opens its engine as open_engine does.
Result<std::shared_ptr<const Engine>> open_sqlite(std::string_view url,
                                                  const PoolSettings& settings);
Result<std::shared_ptr<const Engine>> open_postgres(std::string_view url,
                                                    const PoolSettings& settings);
Result<std::shared_ptr<const Engine>> open_mysql(std::string_view url,
                                                 const PoolSettings& settings);

}  // namespace db
