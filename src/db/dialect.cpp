#include "db/dialect.hpp"

namespace db {

void Dialect::append_ident(std::string& out, std::string_view ident) const {
  const char quote = words_.quote;
  out.push_back(quote);
  // Names almost never hold the quote character: copy them whole then.
  if (ident.find(quote) == std::string_view::npos) {
    out += ident;
  } else {
    for (char c : ident) {
      if (c == quote) out.push_back(quote);
      out.push_back(c);
    }
  }
  out.push_back(quote);
}

std::string quote_ident(Backend backend, std::string_view ident) {
  std::string out;
  out.reserve(ident.size() + 2);
  dialect_of(backend).append_ident(out, ident);
  return out;
}

void Dialect::append_table(std::string& out, const TableInfo& table) const {
  append_ident(out, table.schema);
  out.push_back('.');
  append_ident(out, table.name);
}

std::string Dialect::qualified(const TableInfo& table) const {
  std::string out;
  out.reserve(table.schema.size() + table.name.size() + 5);
  append_table(out, table);
  return out;
}

void Dialect::append_placeholder(std::string& out, std::size_t) const { out.push_back('?'); }

Result<json::Value> Dialect::append_bound(std::string& out, std::size_t number, const ColumnInfo&,
                                          const json::Value& value) const {
  append_placeholder(out, number);
  return value;
}

Result<void> Dialect::check_stored(const ColumnInfo&, const json::Value&) const { return {}; }

// A bare name would resolve to the select-list item of the same name, which
// is the column converted for the row decoder: JSON text on MySQL (MariaDB
// sorts it as text: 1, 10, 2), jsonb on PostgreSQL (intervals, inet and
// arrays sort wrongly), a CAST on SQLite (integers in an untyped or DATETIME
// column sort as text). So the item names the column through its table.
void Dialect::append_order_item(std::string& out, const TableInfo& table,
                                const ColumnInfo& column) const {
  append_table(out, table);
  out.push_back('.');
  append_ident(out, column.name);
}

void Dialect::append_like(std::string& out, std::string_view column, std::size_t number) const {
  out += "CAST(";
  append_ident(out, column);
  out += " AS ";
  out += words_.like_text_type;
  out += ") LIKE ";
  append_placeholder(out, number);
}

}  // namespace db
