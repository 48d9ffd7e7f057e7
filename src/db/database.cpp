#include "db/database.hpp"

#include <future>

#include "db/mysql.hpp"
#include "db/pool.hpp"
#include "db/postgres.hpp"
#include "db/sqlite.hpp"

namespace db {

namespace {

// Raw byte prefix test: no trimming, no case folding.
bool starts_with(std::string_view url, std::string_view prefix) {
  return url.size() >= prefix.size() && url.substr(0, prefix.size()) == prefix;
}

template <class Variant>
Result<Database> wrap(Result<std::shared_ptr<Pool>> pool) {
  if (!pool) return std::unexpected(std::move(pool.error()));
  return Database(Variant{std::move(*pool)});
}

}  // namespace

Result<Database> Database::connect(std::string_view url) {
  if (starts_with(url, "sqlite:")) return wrap<Sqlite>(sqlite::open(url));
  if (starts_with(url, "mysql:")) return wrap<MySql>(mysql::open(url));
  if (starts_with(url, "postgres:") || starts_with(url, "postgresql:")) {
    return wrap<Postgres>(postgres::open(url));
  }
  return fail("unsupported DATABASE_URL");
}

Backend Database::backend() const noexcept {
  return std::visit(overloaded{[](const Sqlite&) { return Backend::Sqlite; },
                               [](const Postgres&) { return Backend::Postgres; },
                               [](const MySql&) { return Backend::MySql; }},
                    variant_);
}

void Database::inspect(Callback<Catalog> done) const {
  auto wrap_catalog = [done = std::move(done)](Result<std::vector<TableInfo>> tables) mutable {
    if (!tables) return done(std::unexpected(std::move(tables.error())));
    done(Catalog{std::move(*tables)});
  };
  std::visit(overloaded{[&](const Sqlite& x) { sqlite::inspect(x.pool, std::move(wrap_catalog)); },
                        [&](const Postgres& x) { postgres::inspect(x.pool, std::move(wrap_catalog)); },
                        [&](const MySql& x) { mysql::inspect(x.pool, std::move(wrap_catalog)); }},
             variant_);
}

void Database::fetch(Statement statement, TableInfo table, std::vector<std::string> names,
                     Callback<std::vector<json::Value>> done) const {
  std::visit(overloaded{[&](const Sqlite& x) {
                          sqlite::fetch(x.pool, std::move(statement), std::move(table), std::move(names),
                                        std::move(done));
                        },
                        [&](const Postgres& x) {
                          postgres::fetch(x.pool, std::move(statement), std::move(table), std::move(names),
                                          std::move(done));
                        },
                        [&](const MySql& x) {
                          mysql::fetch(x.pool, std::move(statement), std::move(table), std::move(names),
                                       std::move(done));
                        }},
             variant_);
}

void Database::insert(Statement statement, TableInfo table, Callback<MutationResult> done) const {
  std::visit(
      overloaded{
          [&](const Sqlite& x) { sqlite::insert(x.pool, std::move(statement), std::move(table), std::move(done)); },
          [&](const Postgres& x) {
            postgres::insert(x.pool, std::move(statement), std::move(table), std::move(done));
          },
          [&](const MySql& x) { mysql::insert(x.pool, std::move(statement), std::move(table), std::move(done)); }},
      variant_);
}

void Database::execute(Statement statement, Callback<std::uint64_t> done) const {
  std::visit(overloaded{[&](const Sqlite& x) { sqlite::execute(x.pool, std::move(statement), std::move(done)); },
                        [&](const Postgres& x) { postgres::execute(x.pool, std::move(statement), std::move(done)); },
                        [&](const MySql& x) { mysql::execute(x.pool, std::move(statement), std::move(done)); }},
             variant_);
}

void Database::transaction(std::vector<Statement> statements, Callback<std::vector<std::uint64_t>> done) const {
  std::visit(
      overloaded{
          [&](const Sqlite& x) { sqlite::transaction(x.pool, std::move(statements), std::move(done)); },
          [&](const Postgres& x) { postgres::transaction(x.pool, std::move(statements), std::move(done)); },
          [&](const MySql& x) { mysql::transaction(x.pool, std::move(statements), std::move(done)); }},
      variant_);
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
