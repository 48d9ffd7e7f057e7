#pragma once

// Blocking wrappers around the asynchronous database operations, for tests.

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "db/database.hpp"
#include "db/pool.hpp"
#include "support/database.hpp"
#include "support/waiting.hpp"

namespace db_support {

using support::wait_for;

// The columns first, and the table only where a case needs one.
inline Result<std::vector<json::Value>> fetch(const db::Database& db, db::Statement s,
                                              std::vector<std::string> names,
                                              db::TableInfo table = {}) {
  return support::fetch(db, std::move(s), std::move(table), std::move(names));
}

using support::execute;
using support::insert;
using support::transaction;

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
