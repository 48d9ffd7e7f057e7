#pragma once

// The asynchronous database operations, waited for: what the database tests
// of every suite call.

#include <cstdint>
#include <memory>
#include <optional>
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

// An insert's answer as the reply that sends it reads: its structured
// content in compact text, and that content read back.
struct Inserted {
  std::string text;
  std::uint64_t rows_affected = 0;
  std::optional<std::uint64_t> last_insert_id;
  std::vector<json::Value> rows;
};

// Runs an INSERT into an insert's answer (the one a tools/call sends, without
// the rows the caller gave that stand in when the database returns none)
// and waits.
inline Result<Inserted> insert(const db::Database& db, db::Statement s, db::TableInfo table) {
  mcp::InsertAnswer answer;
  auto counts = wait_for<db::MutationResult>([&](auto done) {
    db.insert(std::move(s), std::make_shared<const db::TableInfo>(std::move(table)), answer,
              std::move(done));
  });
  if (!counts) return std::unexpected(std::move(counts.error()));
  answer.counted(*counts);
  json::ParseOptions options;
  options.max_depth = 1024;
  auto reply = json::parse(mcp::Reply(json::Value(1), answer).text(), options);
  if (!reply) return fail("the reply is not JSON");
  const json::Value* content = reply->find("result");
  content = content ? content->find("structuredContent") : nullptr;
  if (content == nullptr) return fail("no structured content");
  Inserted out;
  out.text = json::write(*content);
  const auto count = [](const json::Value* v) -> std::optional<std::uint64_t> {
    const json::Number* n = v ? v->if_number() : nullptr;
    return n ? json::as_uint64(*n) : std::nullopt;
  };
  out.rows_affected = count(content->find("rows_affected")).value_or(0);
  out.last_insert_id = count(content->find("last_insert_id"));
  if (const json::Value* rows = content->find("rows")) out.rows = *rows->if_array();
  return out;
}

inline Result<std::vector<std::uint64_t>> transaction(const db::Database& db,
                                                      std::vector<db::Statement> statements) {
  return wait_for<std::vector<std::uint64_t>>(
      [&](auto done) { db.transaction(std::move(statements), std::move(done)); });
}

}  // namespace support
