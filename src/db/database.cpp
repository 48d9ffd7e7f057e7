#include "db/database.hpp"

#include <future>

#include "db/dialect.hpp"
#include "db/engine.hpp"

namespace db {

namespace {

using Open = Result<std::shared_ptr<const Engine>> (*)(std::string_view, const PoolSettings&);

struct Scheme {
  std::string_view prefix;  // matched byte for byte: no trimming, no case folding
  Backend backend;
  Open open;
};

constexpr Scheme schemes[] = {
    {"sqlite:", Backend::Sqlite, open_sqlite},
    {"mysql:", Backend::MySql, open_mysql},
    {"postgres:", Backend::Postgres, open_postgres},
    {"postgresql:", Backend::Postgres, open_postgres},
};

// Hands `done` its error when nothing is connected; otherwise the engine.
template <class T>
const Engine* connected(const std::shared_ptr<const Engine>& engine, Callback<T>& done) {
  if (!engine) done(fail("database is not connected"));
  return engine.get();
}

// A missing table reads as one without known columns.
std::shared_ptr<const TableInfo> or_no_table(std::shared_ptr<const TableInfo> table) {
  if (table) return table;
  static const auto none = std::make_shared<const TableInfo>();
  return none;
}

}  // namespace

Result<Database> Database::connect(std::string_view url) { return connect(url, PoolSettings{}); }

Result<Database> Database::connect(std::string_view url, const PoolSettings& settings) {
  for (const Scheme& scheme : schemes) {
    if (!url.starts_with(scheme.prefix)) continue;
    auto engine = scheme.open(url, settings);
    if (!engine) return std::unexpected(std::move(engine.error()));
    return Database(scheme.backend, std::move(*engine));
  }
  return fail("unsupported DATABASE_URL");
}

void Database::inspect(Callback<Catalog> done) const {
  if (auto* e = connected(engine_, done)) e->inspect(std::move(done));
}

const Dialect& Database::dialect() const noexcept { return dialect_of(backend_); }

void Database::fetch(Statement statement, std::shared_ptr<const TableInfo> table,
                     std::vector<std::string> names,
                     Callback<std::vector<json::Value>> done) const {
  if (auto* e = connected(engine_, done)) {
    e->fetch(std::move(statement), or_no_table(std::move(table)), std::move(names),
             std::move(done));
  }
}

void Database::insert(Statement statement, std::shared_ptr<const TableInfo> table,
                      Callback<MutationResult> done) const {
  if (auto* e = connected(engine_, done)) {
    e->insert(std::move(statement), or_no_table(std::move(table)), std::move(done));
  }
}

void Database::execute(Statement statement, Callback<std::uint64_t> done) const {
  if (auto* e = connected(engine_, done)) e->execute(std::move(statement), std::move(done));
}

void Database::transaction(std::vector<Statement> statements,
                           Callback<std::vector<std::uint64_t>> done) const {
  if (auto* e = connected(engine_, done)) e->transaction(std::move(statements), std::move(done));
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
