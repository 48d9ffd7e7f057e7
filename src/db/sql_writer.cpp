#include "db/sql_writer.hpp"

#include "text/number.hpp"

namespace db {

SqlWriter& SqlWriter::number(std::uint64_t n) {
  text::append_number(statement_.sql, n);
  return *this;
}

SqlWriter& SqlWriter::ident(std::string_view name) {
  dialect_->append_ident(statement_.sql, name);
  return *this;
}

SqlWriter& SqlWriter::table(const TableInfo& table) {
  dialect_->append_table(statement_.sql, table);
  return *this;
}

SqlWriter& SqlWriter::select_item(const ColumnInfo& column) {
  dialect_->append_select_column(statement_.sql, column);
  return *this;
}

SqlWriter& SqlWriter::order_item(const TableInfo& table, const ColumnInfo& column) {
  dialect_->append_order_item(statement_.sql, table, column);
  return *this;
}

SqlWriter& SqlWriter::insert_alias() { return *this << dialect_->insert_alias(); }

SqlWriter& SqlWriter::insert_returning() { return *this << dialect_->insert_returning(); }

Result<void> SqlWriter::bind(const ColumnInfo& column, const json::Value& value) {
  auto bound = dialect_->append_bound(statement_.sql, next_number(), column, value);
  if (!bound) return fail(std::move(bound.error()));
  statement_.params.push_back(std::move(*bound));
  return {};
}

Result<void> SqlWriter::store(const ColumnInfo& column, const json::Value& value) {
  if (auto stored = dialect_->check_stored(column, value); !stored) return stored;
  return bind(column, value);
}

void SqlWriter::like(const ColumnInfo& column, std::string pattern) {
  dialect_->append_like(statement_.sql, column.name, next_number());
  statement_.params.emplace_back(std::move(pattern));
}

}  // namespace db
