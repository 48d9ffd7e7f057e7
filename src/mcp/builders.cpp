#include "mcp/builders.hpp"

#include <algorithm>
#include <cstddef>
#include <string>

#include "db/sql_writer.hpp"
#include "mcp/filters.hpp"

namespace mcp {

namespace {

Result<void> allowed(const RowFilter& where) {
  if (where.filters.empty() && !where.allow_all)
    return fail("empty filters require allow_all=true");
  return {};
}

// "SELECT {item},... FROM {table}" with an item for every column of `table`.
// It depends only on the dialect and the table's entry, and a select mostly
// reads one of a few tables: it is made once per entry and kept with it.
void write_all_columns_head(std::string& out, const db::Dialect& dialect,
                            const db::TableInfo& table) {
  db::SqlWriter sql(dialect);
  sql << "SELECT ";
  sql.join(
      table.columns, [&](const db::ColumnInfo& c) { sql.select_item(c); }, ",");
  sql << " FROM ";
  sql.table(table);
  out = std::move(sql).finish().sql;
}

// The named columns, each looked up: the first unknown name, in byte order,
// fails.
Result<std::vector<const db::ColumnInfo*>> named_columns(
    const db::TableInfo& table, const std::vector<std::string_view>& names) {
  std::vector<const db::ColumnInfo*> columns;
  columns.reserve(names.size());
  for (std::string_view name : names) {
    auto column = db::checked_column(table, name);
    if (!column) return fail(std::move(column.error()));
    columns.push_back(*column);
  }
  return columns;
}

// "SELECT {items} FROM {table}" and the labels of the result columns.
Result<void> write_select_list(db::SqlWriter& sql, const db::Dialect& dialect,
                               const db::TableInfo& table, const SelectArgs& args,
                               std::vector<std::string>& labels) {
  if (!args.columns) {
    labels.reserve(table.columns.size());
    for (const db::ColumnInfo& c : table.columns) labels.push_back(c.name);
    std::string scratch;
    const std::string_view head = table.select_all.get(
        &dialect, scratch, [&](std::string& out) { write_all_columns_head(out, dialect, table); });
    sql.reserve(head.size() + 128, 0);
    sql << head;
    return {};
  }
  if (!*args.columns) return fail(args.columns->error());
  auto columns = named_columns(table, **args.columns);
  if (!columns) return fail(std::move(columns.error()));
  labels.reserve(columns->size());
  for (const db::ColumnInfo* c : *columns) labels.push_back(c->name);
  sql.reserve(64 + columns->size() * 64, 0);
  sql << "SELECT ";
  sql.join(
      *columns, [&](const db::ColumnInfo* c) { sql.select_item(*c); }, ",");
  sql << " FROM ";
  sql.table(table);
  return {};
}

// Each item sorts by its column's stored value, never by the converted
// select item of the same name (Dialect::append_order_item says why).
Result<void> write_order_by(db::SqlWriter& sql, const db::TableInfo& table,
                            const OrderBy& order_by) {
  if (!order_by.items.empty()) sql << " ORDER BY ";
  auto written = sql.join(
      order_by.items,
      [&](const OrderItem& item) -> Result<void> {
        auto column = db::checked_column(table, item.column);
        if (!column) return fail(std::move(column.error()));
        if (!item.direction) return fail(item.direction.error());
        sql.order_item(table, **column) << (*item.direction == Direction::Asc ? " asc" : " desc");
        return {};
      },
      ",");
  if (!written) return written;
  if (order_by.stop) return fail(*order_by.stop);
  return {};
}

// One row's values in key order, the i-th bound for `columns[i]`.
Result<void> write_row(db::SqlWriter& sql, const std::vector<const db::ColumnInfo*>& columns,
                       const json::Object& row) {
  std::size_t i = 0;
  sql << '(';
  auto written = sql.join(
      row, [&](const auto& member) { return sql.store(*columns[i++], member.second); }, ",");
  sql << ')';
  return written;
}

// Every row has keys, all of them columns, and the same keys as the first.
Result<void> check_rows(const db::TableInfo& table, std::span<const json::Object* const> rows) {
  if (rows.empty()) return fail("rows cannot be empty");
  for (const json::Object* row : rows) {
    if (row->empty()) return fail("insert row cannot be empty");
    if (auto valid = db::validate_columns(table, *row); !valid) return valid;
  }
  // Keys are kept sorted, so equal key sets always list in the same order.
  const json::Object& head = *rows.front();
  for (const json::Object* row : rows) {
    if (row->size() != head.size() ||
        !std::equal(row->begin(), row->end(), head.begin(),
                    [](const auto& a, const auto& b) { return a.first == b.first; })) {
      return fail("all batch rows must have the same columns in the same order");
    }
  }
  return {};
}

}  // namespace

Result<SelectQuery> build_select(const db::Dialect& dialect, const db::TableInfo& table,
                                 const SelectArgs& args) {
  SelectQuery query;
  db::SqlWriter sql(dialect);
  if (auto r = write_select_list(sql, dialect, table, args, query.columns); !r) {
    return fail(std::move(r.error()));
  }
  if (auto r = write_where(sql, table, args.filters); !r) return fail(std::move(r.error()));
  if (auto r = write_order_by(sql, table, args.order_by); !r) return fail(std::move(r.error()));
  sql << " LIMIT ";
  sql.number(args.limit) << " OFFSET ";
  sql.number(args.offset);
  query.statement = std::move(sql).finish();
  return query;
}

Result<db::Statement> build_insert(const db::Dialect& dialect, const db::TableInfo& table,
                                   std::span<const json::Object* const> rows, bool returning) {
  if (auto valid = check_rows(table, rows); !valid) return fail(std::move(valid.error()));
  const json::Object& head = *rows.front();
  std::vector<const db::ColumnInfo*> columns;
  columns.reserve(head.size());
  for (const auto& member : head) columns.push_back(table.column(member.first));

  db::SqlWriter sql(dialect);
  sql.reserve(64 + columns.size() * 24 + rows.size() * columns.size() * 16,
              rows.size() * columns.size());
  sql << "INSERT INTO ";
  // The alias is written without RETURNING too, so that both forms share
  // one shape.
  sql.table(table).insert_alias() << " (";
  sql.join(
      columns, [&](const db::ColumnInfo* c) { sql.ident(c->name); }, ",");
  sql << ") VALUES ";
  auto written = sql.join(
      rows, [&](const json::Object* row) { return write_row(sql, columns, *row); }, ",");
  if (!written) return fail(std::move(written.error()));
  if (returning) sql.insert_returning();
  return std::move(sql).finish();
}

Result<db::Statement> build_update(const db::Dialect& dialect, const db::TableInfo& table,
                                   const UpdateEntry& entry) {
  if (!entry.values) return fail(entry.values.error());
  const json::Object& values = **entry.values;
  if (auto valid = db::validate_columns(table, values); !valid)
    return fail(std::move(valid.error()));
  if (auto ok = allowed(entry.where); !ok) return fail(std::move(ok.error()));

  db::SqlWriter sql(dialect);
  sql.reserve(48 + (values.size() + entry.where.filters.size()) * 64, values.size());
  sql << "UPDATE ";
  sql.table(table) << " SET ";
  auto set = sql.join(
      values,
      [&](const auto& member) {
        sql.ident(member.first) << " = ";
        return sql.store(*table.column(member.first), member.second);
      },
      ",");
  if (!set) return fail(std::move(set.error()));
  // The filter placeholders go on counting after the SET values.
  if (auto r = write_where(sql, table, entry.where.filters); !r) return fail(std::move(r.error()));
  return std::move(sql).finish();
}

Result<db::Statement> build_delete(const db::Dialect& dialect, const db::TableInfo& table,
                                   const RowFilter& where) {
  if (auto ok = allowed(where); !ok) return fail(std::move(ok.error()));
  db::SqlWriter sql(dialect);
  sql.reserve(32 + where.filters.size() * 64, 0);
  sql << "DELETE FROM ";
  sql.table(table);
  if (auto r = write_where(sql, table, where.filters); !r) return fail(std::move(r.error()));
  return std::move(sql).finish();
}

}  // namespace mcp
