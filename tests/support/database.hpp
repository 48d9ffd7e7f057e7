#pragma once

// The asynchronous database operations, waited for: what the database tests
// of every suite call.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/database.hpp"
#include "support/waiting.hpp"

namespace support {

inline Result<std::uint64_t> execute(const db::Database& db, db::Statement s) {
  return wait_for<std::uint64_t>([&](auto done) { db.execute(std::move(s), std::move(done)); });
}

// The rows as the writer holds them, read back into one object per row.
inline std::vector<json::Value> rows_of(const json::RowsWriter& rows) {
  std::string text;
  rows.write_compact(text);
  json::ParseOptions options;
  options.max_depth = 1024;
  auto parsed = json::parse(text, options);
  if (!parsed) return {};
  const json::Value* found = parsed->find("rows");
  if (found == nullptr || found->if_array() == nullptr) return {};
  return *found->if_array();
}

inline Result<std::vector<json::Value>> fetch(const db::Database& db, db::Statement s,
                                              db::TableInfo table, std::vector<std::string> names) {
  auto written = wait_for<json::RowsWriter>([&](auto done) {
    db.fetch(std::move(s), std::make_shared<const db::TableInfo>(std::move(table)),
             std::move(names), std::move(done));
  });
  if (!written) return std::unexpected(std::move(written.error()));
  return rows_of(*written);
}

inline Result<db::MutationResult> insert(const db::Database& db, db::Statement s,
                                         db::TableInfo table) {
  return wait_for<db::MutationResult>([&](auto done) {
    db.insert(std::move(s), std::make_shared<const db::TableInfo>(std::move(table)),
              std::move(done));
  });
}

inline Result<std::vector<std::uint64_t>> transaction(const db::Database& db,
                                                      std::vector<db::Statement> statements) {
  return wait_for<std::vector<std::uint64_t>>(
      [&](auto done) { db.transaction(std::move(statements), std::move(done)); });
}

}  // namespace support
