#pragma once

// The asynchronous database operations, waited for: what the database tests
// of every suite call.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/database.hpp"
#include "mcp/rpc.hpp"
#include "support/waiting.hpp"

namespace support {

inline Result<std::uint64_t> execute(const db::Database& db, db::Statement s) {
  return wait_for<std::uint64_t>([&](auto done) { db.execute(std::move(s), std::move(done)); });
}

// The rows of a select's answer, as the reply that sends them reads: its
// structured content, read back into one object per row.
inline std::vector<json::Value> rows_of(mcp::RowsAnswer&& rows) {
  const std::string text = mcp::Reply(json::Value(1), std::move(rows)).text();
  json::ParseOptions options;
  options.max_depth = 1024;
  auto parsed = json::parse(text, options);
  if (!parsed) return {};
  const json::Value* found = parsed->find("result");
  found = found ? found->find("structuredContent") : nullptr;
  found = found ? found->find("rows") : nullptr;
  if (found == nullptr || found->if_array() == nullptr) return {};
  return *found->if_array();
}

// Runs a select into `rows` (the answer a tools/call sends) and waits.
inline Result<void> fetch_into(const db::Database& db, db::Statement s,
                               std::shared_ptr<const db::TableInfo> table,
                               std::vector<std::string> names, mcp::RowsAnswer& rows,
                               std::shared_ptr<db::Cancel> cancel = nullptr) {
  return wait_for<void>([&](auto done) {
    db.fetch(std::move(s), std::move(table), std::move(names), rows, std::move(done),
             std::move(cancel));
  });
}

inline Result<std::vector<json::Value>> fetch(const db::Database& db, db::Statement s,
                                              db::TableInfo table, std::vector<std::string> names) {
  mcp::RowsAnswer rows;
  auto read = fetch_into(db, std::move(s), std::make_shared<const db::TableInfo>(std::move(table)),
                         std::move(names), rows);
  if (!read) return std::unexpected(std::move(read.error()));
  return rows_of(std::move(rows));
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
