// The SQLite catalog reader: the attached databases ("PRAGMA database_list",
// "temp" left out), the tables of each (its sqlite_schema, internal tables
// left out, by name) and the columns of each table ("PRAGMA table_info"), one
// query after another.

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/dialect.hpp"
#include "db/sqlite/sqlite.hpp"
#include "db/sqlite/sqlite_connection.hpp"

namespace db::sqlite {

namespace {

// One catalog query, prepared for a single run, whose columns are read by
// name.
class CatalogQuery {
 public:
  static Result<CatalogQuery> prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
      return std::unexpected(database_error(db));
    }
    return CatalogQuery(db, StmtPtr(raw));
  }

  // Moves to the next row: false after the last one (at once for a text
  // without any statement).
  Result<bool> step() {
    if (!stmt_) return false;
    const int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) return std::unexpected(database_error(db_));
    return false;
  }

  // The result column of that name, or -1.
  int column(std::string_view name) const {
    for (int i = 0; i < sqlite3_column_count(stmt_.get()); ++i) {
      if (name == sqlite3_column_name(stmt_.get(), i)) return i;
    }
    return -1;
  }

  // The current row's value of the named column as text; it must be there
  // and not NULL.
  Result<std::string> text(std::string_view name) const {
    const int i = column(name);
    if (i < 0) return std::unexpected(missing_catalog_column(name));
    if (sqlite3_column_type(stmt_.get(), i) == SQLITE_NULL) {
      return std::unexpected(null_catalog_column(name));
    }
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), i));
    return std::string(data ? data : "",
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), i)));
  }

  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_.get(), column); }

 private:
  CatalogQuery(sqlite3* db, StmtPtr stmt) : db_(db), stmt_(std::move(stmt)) {}

  sqlite3* db_;
  StmtPtr stmt_;
};

// The "name" column of every row of `sql`.
Result<std::vector<std::string>> names(sqlite3* db, const std::string& sql) {
  auto query = CatalogQuery::prepare(db, sql);
  if (!query) return std::unexpected(std::move(query.error()));
  std::vector<std::string> out;
  for (;;) {
    auto row = query->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    auto name = query->text("name");
    if (!name) return std::unexpected(std::move(name.error()));
    out.push_back(std::move(*name));
  }
}

// The current row of "PRAGMA table_info" as a column of `table`.
Result<CatalogRow> column_row(const CatalogQuery& query, const std::string& schema,
                              const std::string& table) {
  auto type = query.text("type");
  if (!type) return std::unexpected(std::move(type.error()));
  auto name = query.text("name");
  if (!name) return std::unexpected(std::move(name.error()));
  const int notnull = query.column("notnull");
  const int pk = query.column("pk");
  if (notnull < 0 || pk < 0) return std::unexpected(missing_catalog_column("pk"));
  return CatalogRow{schema, table,
                    ColumnInfo{
                        .name = std::move(*name),
                        .data_type = *type,
                        .native_type = std::move(*type),
                        .nullable = query.integer(notnull) == 0,
                        .primary_key = query.integer(pk) > 0,
                    }};
}

// Appends the columns of `table`, in their declared order.
Result<void> append_columns(sqlite3* db, const std::string& schema, const std::string& qschema,
                            const std::string& table, std::vector<CatalogRow>& rows) {
  std::string sql = "PRAGMA " + qschema + ".table_info('";
  for (char c : table) {
    if (c == '\'') sql.push_back('\'');
    sql.push_back(c);
  }
  sql += "')";
  auto query = CatalogQuery::prepare(db, sql);
  if (!query) return std::unexpected(std::move(query.error()));
  for (;;) {
    auto row = query->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    auto column = column_row(*query, schema, table);
    if (!column) return std::unexpected(std::move(column.error()));
    rows.push_back(std::move(*column));
  }
}

}  // namespace

Result<std::vector<CatalogRow>> read_catalog(sqlite3* db) {
  auto databases = names(db, "PRAGMA database_list");
  if (!databases) return std::unexpected(std::move(databases.error()));
  std::vector<CatalogRow> rows;
  for (const std::string& schema : *databases) {
    if (schema == "temp") continue;
    const std::string qschema = quote_ident(Backend::Sqlite, schema);
    auto tables = names(db, "SELECT name FROM " + qschema +
                                ".sqlite_schema WHERE type='table' AND name NOT LIKE 'sqlite_%' "
                                "ORDER BY name");
    if (!tables) return std::unexpected(std::move(tables.error()));
    for (const std::string& table : *tables) {
      auto appended = append_columns(db, schema, qschema, table, rows);
      if (!appended) return std::unexpected(std::move(appended.error()));
    }
  }
  return rows;
}

}  // namespace db::sqlite
