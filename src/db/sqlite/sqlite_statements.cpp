// The SQLite connection's prepared statements: kept in a cache by their SQL
// text, prepared once, bound afresh for each use and reset after it.

#include <sqlite3.h>

#include <memory>
#include <string>

#include "db/sqlite/sqlite_connection.hpp"

namespace db::sqlite {

void Finalize::operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }

Active::~Active() {
  if (s_) {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
}

Result<Active> Connection::prepare(std::string_view sql, Prepared** kept) {
  if (Prepared* found = cache_.find(sql)) {
    if (kept) *kept = found;
    return Active(found->stmt.get());
  }
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db(), sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &raw, &tail);
  StmtPtr stmt(raw);
  if (rc != SQLITE_OK) return std::unexpected(database_error(db()));
  if (tail && !only_blank(std::string_view(tail, sql.data() + sql.size() - tail))) {
    return fail("only one statement can be run at a time");
  }
  if (!stmt) return Active(nullptr);
  Prepared& added = cache_.add(std::string(sql), Prepared{std::move(stmt), nullptr});
  if (kept) *kept = &added;
  return Active(added.stmt.get());
}

Result<Active> Connection::query(const Statement& statement, Prepared** kept) {
  auto active = prepare(statement.sql, kept);
  if (!active) return active;
  sqlite3_stmt* stmt = active->get();
  const std::size_t expected =
      stmt ? static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt)) : 0;
  if (expected != statement.params.size()) {
    return fail("statement has " + std::to_string(expected) + " parameters but " +
                std::to_string(statement.params.size()) + " values were given");
  }
  for (std::size_t i = 0; i < statement.params.size(); ++i) {
    auto bound = bind_value(stmt, static_cast<int>(i + 1), statement.params[i]);
    if (!bound) return std::unexpected(std::move(bound.error()));
  }
  return active;
}

Connection::RowsShape::RowsShape(const TableInfo& t, const std::vector<std::string>& n)
    : table(t), names(n), layout(table, names, &rule_of) {}

// One statement text may come with another table entry (the catalog was
// read again) or, as a caller's text, with other names: then the layout is
// made again.
const RowLayout<Connection::Rule>& Connection::rows_layout(Prepared& entry, const TableInfo& table,
                                                           const std::vector<std::string>& names) {
  if (!entry.rows || entry.rows->names != names || !(entry.rows->table == table)) {
    entry.rows = std::make_unique<const RowsShape>(table, names);
  }
  return entry.rows->layout;
}

Result<void> Connection::exec(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (stmt->get() && sqlite3_step(stmt->get()) != SQLITE_DONE) {
    return std::unexpected(database_error(db()));
  }
  return {};
}

// Only white space, semicolons and comments: each piece prepares to no
// statement at all.
bool Connection::only_blank(std::string_view rest) {
  const std::string text(rest);
  const char* at = text.c_str();
  const char* end = at + text.size();
  while (at < end) {
    const char* tail = nullptr;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db(), at, static_cast<int>(end - at), &raw, &tail) != SQLITE_OK) {
      return false;
    }
    StmtPtr stmt(raw);
    if (stmt) return false;
    if (tail == nullptr || tail <= at) break;
    at = tail;
  }
  return true;
}

}  // namespace db::sqlite
