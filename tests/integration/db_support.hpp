#pragma once

// Blocking wrappers around the asynchronous database operations, for tests.

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "db/database.hpp"
#include "db/pool.hpp"
#include "support/waiting.hpp"

namespace db_support {

using support::wait_for;

inline Result<std::vector<json::Value>> fetch(const db::Database& db, db::Statement s,
                                              std::vector<std::string> names,
                                              db::TableInfo table = {}) {
  return wait_for<std::vector<json::Value>>([&](auto done) {
    db.fetch(std::move(s), std::make_shared<const db::TableInfo>(std::move(table)),
             std::move(names), std::move(done));
  });
}

inline Result<db::MutationResult> insert(const db::Database& db, db::Statement s,
                                         db::TableInfo table) {
  return wait_for<db::MutationResult>([&](auto done) {
    db.insert(std::move(s), std::make_shared<const db::TableInfo>(std::move(table)),
              std::move(done));
  });
}

inline Result<std::uint64_t> execute(const db::Database& db, db::Statement s) {
  return wait_for<std::uint64_t>([&](auto done) { db.execute(std::move(s), std::move(done)); });
}

inline Result<std::vector<std::uint64_t>> transaction(const db::Database& db,
                                                      std::vector<db::Statement> list) {
  return wait_for<std::vector<std::uint64_t>>(
      [&](auto done) { db.transaction(std::move(list), std::move(done)); });
}

inline const db::TableInfo* find_table(const db::Catalog& catalog, std::string_view schema,
                                       std::string_view name) {
  for (const auto& t : catalog.tables) {
    if (t.schema == schema && t.name == name) return &t;
  }
  return nullptr;
}

inline std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A pool small and impatient enough to exhaust in a test.
inline db::PoolSettings small_pool(std::size_t connections, std::chrono::milliseconds acquire) {
  db::PoolSettings s;
  s.max_connections = connections;
  s.acquire_timeout = acquire;
  return s;
}

}  // namespace db_support
