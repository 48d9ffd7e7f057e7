#include "db/database.hpp"

#include <future>
#include <optional>

#include "db/backends.hpp"
#include "db/connection.hpp"
#include "db/dialect.hpp"

namespace db {

namespace {

// A missing table reads as one without known columns.
std::shared_ptr<const TableInfo> or_no_table(std::shared_ptr<const TableInfo> table) {
  if (table) return table;
  static const auto none = std::make_shared<const TableInfo>();
  return none;
}

// Runs `work(Connection&)`, a write of `scope` that runs `statements`, through
// the connection's `write` (alone or grouped), and gives the value of its
// last run.
template <class T, class Work>
Result<T> write(Connection& c, WriteScope scope, std::span<const Statement> statements, Work work) {
  std::optional<T> value;
  auto done = c.write(scope, statements, [&](Connection& writer) -> Result<void> {
    auto result = work(writer);
    if (!result) return std::unexpected(std::move(result.error()));
    value = std::move(*result);
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return std::move(*value);
}

}  // namespace

Database::Database(Backend backend, std::shared_ptr<Pool> pool) noexcept
    : backend_(backend), pool_(std::move(pool)) {}

Result<Database> Database::connect(std::string_view url) { return connect(url, PoolSettings{}); }

Result<Database> Database::connect(std::string_view url, const PoolSettings& settings) {
  const BackendDescriptor* backend = backend_for_url(url);
  if (backend == nullptr) return fail("unsupported DATABASE_URL");
  auto pool = backend->open(url, settings);
  if (!pool) return std::unexpected(std::move(pool.error()));
  return Database(backend->backend, std::move(*pool));
}

const Dialect& Database::dialect() const noexcept { return dialect_of(backend_); }

template <class T, class Work>
void Database::run(Callback<T> done, Work work) const {
  if (!pool_) {
    done(fail("database is not connected"));
    return;
  }
  // The result is taken by reference: a by-value parameter would be a moved
  // copy whose pointer g++ cannot prove set on the success path.
  pool_->submit([done = std::move(done),
                 work = std::move(work)](Result<PooledConnection*>&& acquired) mutable {
    if (!acquired) {
      done(std::unexpected(std::move(acquired.error())));
      return;
    }
    // A backend's pool opens only its Connections (see open_pool).
    auto& conn = static_cast<Connection&>(**acquired);
    Result<T> result = work(conn);
    conn.settle();
    done(std::move(result));
  });
}

void Database::inspect(Callback<Catalog> done) const {
  run(std::move(done), [](Connection& c) -> Result<Catalog> {
    auto rows = c.catalog_rows();
    if (!rows) return std::unexpected(std::move(rows.error()));
    return Catalog{group_tables(std::move(*rows))};
  });
}

void Database::fetch(Statement statement, std::shared_ptr<const TableInfo> table,
                     std::vector<std::string> names, RowSink& out, Callback<void> done,
                     std::shared_ptr<Cancel> cancel) const {
  run(std::move(done),
      [statement = std::move(statement), table = or_no_table(std::move(table)),
       names = std::move(names), out = &out,
       cancel = std::move(cancel)](Connection& c) -> Result<void> {
        // asked to stop while it waited for its connection: it never starts
        if (cancel && cancel->requested()) return fail(cancelled_message);
        return c.fetch(statement, *table, names, *out, cancel.get());
      });
}

void Database::insert(Statement statement, std::shared_ptr<const TableInfo> table, RowSink& out,
                      Callback<MutationResult> done) const {
  run(std::move(done), [statement = std::move(statement), table = or_no_table(std::move(table)),
                        out = &out](Connection& c) {
    return write<MutationResult>(c, WriteScope::Statement, {&statement, 1},
                                 [&](Connection& writer) {
                                   out->restart();
                                   return writer.insert(statement, *table, *out);
                                 });
  });
}

// Outside a transaction a write lost after it was sent may have been applied.
void Database::execute(Statement statement, Callback<std::uint64_t> done) const {
  run(std::move(done), [statement = std::move(statement)](Connection& c) {
    return write<std::uint64_t>(c, WriteScope::Statement, {&statement, 1}, [&](Connection& writer) {
      return writer.execute(statement, Outcome::Unknown);
    });
  });
}

// Each statement in order, all or none (a statement lost inside the
// transaction is rolled back with the session, so its outcome is certain);
// the first failure is reported.
void Database::transaction(std::vector<Statement> statements,
                           Callback<std::vector<std::uint64_t>> done) const {
  run(std::move(done), [statements = std::move(statements)](Connection& c) {
    return write<std::vector<std::uint64_t>>(
        c, WriteScope::Transaction, statements,
        [&](Connection& writer) -> Result<std::vector<std::uint64_t>> {
          std::vector<std::uint64_t> counts;
          counts.reserve(statements.size());
          for (const Statement& statement : statements) {
            auto changed = writer.execute(statement, Outcome::Certain);
            if (!changed) return std::unexpected(std::move(changed.error()));
            counts.push_back(*changed);
          }
          return counts;
        });
  });
}

Result<Catalog> inspect_blocking(const Database& db) {
  std::promise<Result<Catalog>> promise;
  auto future = promise.get_future();
  // The promise travels with the callback, so nothing on this stack is
  // touched once the result is set.
  db.inspect([promise = std::move(promise)](Result<Catalog> catalog) mutable {
    promise.set_value(std::move(catalog));
  });
  return future.get();
}

}  // namespace db
