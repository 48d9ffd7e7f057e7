#pragma once

// The one connected database: a variant of three backends, each holding a
// shared connection pool. Copies share the pool.

#include <memory>
#include <string_view>
#include <variant>

#include "db/types.hpp"

namespace db {

class Pool;

struct Sqlite {
  std::shared_ptr<Pool> pool;
};
struct Postgres {
  std::shared_ptr<Pool> pool;
};
struct MySql {
  std::shared_ptr<Pool> pool;
};

class Database {
 public:
  using Variant = std::variant<Sqlite, Postgres, MySql>;

  explicit Database(Variant v) : variant_(std::move(v)) {}

  // Chooses the backend by the URL's prefix ("sqlite:", "mysql:",
  // "postgres:", "postgresql:"), opens the pool and takes one connection
  // (waiting at most the pool's acquire timeout). Blocks the caller.
  static Result<Database> connect(std::string_view url);

  Backend backend() const noexcept;

  // Every operation below takes a pooled connection on a thread of the
  // database layer and reports through `done` on that thread; the caller's
  // thread never blocks.

  // Reads every base table of every user schema.
  void inspect(Callback<Catalog> done) const;
  // Runs a query; each row becomes an object keyed by `names` (the i-th name
  // labels the i-th result column).
  void fetch(Statement statement, TableInfo table, std::vector<std::string> names,
             Callback<std::vector<json::Value>> done) const;
  // Runs an INSERT built for this backend.
  void insert(Statement statement, TableInfo table, Callback<MutationResult> done) const;
  // Runs one statement; the count of affected rows.
  void execute(Statement statement, Callback<std::uint64_t> done) const;
  // Runs the statements in order on one connection inside one transaction;
  // all or nothing.
  void transaction(std::vector<Statement> statements,
                   Callback<std::vector<std::uint64_t>> done) const;

  const Variant& variant() const noexcept { return variant_; }

 private:
  Variant variant_;
};

// Blocking conveniences for start-up and tests: run the operation and wait.
Result<Catalog> inspect_blocking(const Database& db);

}  // namespace db
