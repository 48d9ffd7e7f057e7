#include "mcp/builders.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "mcp/filters.hpp"
#include "text/number.hpp"

namespace mcp {

namespace {

constexpr std::uint64_t default_limit = 100;
constexpr std::uint64_t max_limit = 1000;

// "limit" and "offset" count only as plain non-negative integer text that
// fits 64 bits; 5.0, 1e2, -0, strings and null count as absent.
std::optional<std::uint64_t> read_count(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  const json::Number* n = value->if_number();
  if (n == nullptr || n->text.empty()) return std::nullopt;
  if (!std::all_of(n->text.begin(), n->text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return json::as_uint64(*n);
}

bool allow_all(const json::Value& arguments) {
  const json::Value* flag = arguments.find("allow_all");
  return flag != nullptr && flag->if_bool() != nullptr && *flag->if_bool();
}

Result<db::Statement> fail_statement(Error e) { return std::unexpected<Error>(std::move(e)); }

// "SELECT {item},... FROM {table}" with an item for every column of `table`.
void append_all_columns(std::string& sql, const db::Dialect& dialect, const db::TableInfo& table) {
  sql += "SELECT ";
  bool first = true;
  for (const db::ColumnInfo& c : table.columns) {
    if (!first) sql.push_back(',');
    first = false;
    dialect.append_select_column(sql, c);
  }
  sql += " FROM ";
  dialect.append_table(sql, table);
}

// The text append_all_columns writes, kept per thread for the tables last
// asked for: it depends only on the dialect and the table's entry, and a
// select mostly reads one of a few tables. An entry is matched by content,
// so a table changed by a catalog refresh gets its own.
const std::string& all_columns_head(const db::Dialect& dialect, const db::TableInfo& table) {
  struct Kept {
    const db::Dialect* dialect = nullptr;
    db::TableInfo table;
    std::string head;
  };
  thread_local std::array<Kept, 4> kept;
  thread_local std::size_t next = 0;
  for (const Kept& k : kept) {
    if (k.dialect == &dialect && k.table == table) return k.head;
  }
  Kept& k = kept[next];
  next = (next + 1) % kept.size();
  k.dialect = &dialect;
  k.table = table;
  k.head.clear();
  append_all_columns(k.head, dialect, table);
  return k.head;
}

}  // namespace

const json::Object& filters_of(const json::Value& arguments) {
  static const json::Object none;
  const json::Value* filters = arguments.find("filters");
  if (filters != nullptr && filters->is_object()) return *filters->if_object();
  return none;
}

Result<SelectQuery> build_select(const db::Dialect& dialect, const db::TableInfo& table,
                                 const json::Value& arguments) {
  SelectQuery query;

  // The requested names as a set: duplicates collapse and the order is byte
  // order, whatever order the request used.
  const json::Value* columns = arguments.find("columns");
  const bool all_columns = columns == nullptr;
  if (columns != nullptr) {
    const json::Array* names = columns->if_array();
    if (names == nullptr) return fail("columns must be an array");
    if (names->empty()) return fail("columns cannot be empty");
    json::Object set;
    for (const json::Value& name : *names) {
      const std::string* s = name.if_string();
      if (s == nullptr) return fail("column must be string");
      set.try_emplace(*s);
    }
    if (auto valid = db::validate_columns(table, set); !valid) {
      return std::unexpected<Error>(std::move(valid.error()));
    }
    query.columns.reserve(set.size());
    for (auto& member : set) query.columns.push_back(member.first);
  } else {
    query.columns.reserve(table.columns.size());
    for (const db::ColumnInfo& c : table.columns) query.columns.push_back(c.name);
  }

  std::string& sql = query.statement.sql;
  bool first = true;
  if (all_columns) {
    const std::string& head = all_columns_head(dialect, table);
    sql.reserve(head.size() + 128);
    sql += head;
  } else {
    sql.reserve(64 + query.columns.size() * 64);
    sql += "SELECT ";
    for (const std::string& name : query.columns) {
      if (!first) sql.push_back(',');
      first = false;
      if (auto r = dialect.append_select_item(sql, table, name); !r) {
        return std::unexpected<Error>(std::move(r.error()));
      }
    }
    sql += " FROM ";
    dialect.append_table(sql, table);
  }
  if (auto r = append_where(sql, query.statement.params, 1, dialect, table, filters_of(arguments));
      !r) {
    return std::unexpected<Error>(std::move(r.error()));
  }

  if (const json::Value* order_by = arguments.find("order_by")) {
    const json::Array* items = order_by->if_array();
    if (items == nullptr) return fail("order_by must be array");
    first = true;
    for (const json::Value& item : *items) {
      const json::Value* column = item.find("column");
      if (column == nullptr || !column->is_string()) return fail("order_by.column required");
      const std::string& name = *column->if_string();
      if (auto valid = db::validate_columns(table, json::Object{{name, json::Value()}}); !valid) {
        return std::unexpected<Error>(std::move(valid.error()));
      }
      std::string_view direction = "asc";
      if (const json::Value* d = item.find("direction"); d != nullptr && d->is_string()) {
        direction = *d->if_string();
        if (direction != "asc" && direction != "desc") {
          return fail("direction must be asc or desc");
        }
      }
      sql += first ? " ORDER BY " : ",";
      first = false;
      dialect.append_order_item(sql, table, *table.column(name));
      sql.push_back(' ');
      sql += direction;
    }
  }

  const std::uint64_t limit =
      std::min(read_count(arguments.find("limit")).value_or(default_limit), max_limit);
  const std::uint64_t offset = read_count(arguments.find("offset")).value_or(0);
  sql += " LIMIT ";
  text::append_number(sql, limit);
  sql += " OFFSET ";
  text::append_number(sql, offset);
  return query;
}

Result<db::Statement> build_insert(const db::Dialect& dialect, const db::TableInfo& table,
                                   const std::vector<json::Object>& rows, bool returning) {
  std::vector<const json::Object*> refs;
  refs.reserve(rows.size());
  for (const json::Object& row : rows) refs.push_back(&row);
  return build_insert(dialect, table, refs, returning);
}

Result<db::Statement> build_insert(const db::Dialect& dialect, const db::TableInfo& table,
                                   std::span<const json::Object* const> rows, bool returning) {
  if (rows.empty()) return fail("rows cannot be empty");
  for (const json::Object* row : rows) {
    if (row->empty()) return fail("insert row cannot be empty");
    if (auto valid = db::validate_columns(table, *row); !valid) {
      return fail_statement(valid.error());
    }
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

  std::vector<const db::ColumnInfo*> columns;
  columns.reserve(head.size());
  for (const auto& member : head) columns.push_back(table.column(member.first));

  db::Statement st;
  st.params.reserve(rows.size() * columns.size());
  st.sql.reserve(64 + columns.size() * 24 + rows.size() * columns.size() * 16);
  st.sql += "INSERT INTO ";
  dialect.append_table(st.sql, table);
  // The alias is written without RETURNING too, so that both forms share
  // one shape.
  st.sql += dialect.insert_alias();
  st.sql += " (";
  bool first = true;
  for (const db::ColumnInfo* c : columns) {
    if (!first) st.sql.push_back(',');
    first = false;
    dialect.append_ident(st.sql, c->name);
  }
  st.sql += ") VALUES ";
  bool first_row = true;
  for (const json::Object* row : rows) {
    if (!first_row) st.sql.push_back(',');
    first_row = false;
    st.sql.push_back('(');
    std::size_t i = 0;
    for (const auto& member : *row) {
      if (i != 0) st.sql.push_back(',');
      if (auto r = dialect.check_stored(*columns[i], member.second); !r) {
        return fail_statement(r.error());
      }
      if (auto r = append_bound(st.sql, st.params, 1, dialect, *columns[i], member.second); !r) {
        return fail_statement(r.error());
      }
      ++i;
    }
    st.sql.push_back(')');
  }
  if (returning) st.sql += dialect.insert_returning();
  return st;
}

Result<db::Statement> build_update(const db::Dialect& dialect, const db::TableInfo& table,
                                   const json::Value& arguments) {
  const json::Value* values_arg = arguments.find("values");
  const json::Object* values = values_arg != nullptr ? values_arg->if_object() : nullptr;
  if (values == nullptr) return fail("values must be object");
  if (values->empty()) return fail("values cannot be empty");
  if (auto valid = db::validate_columns(table, *values); !valid) {
    return fail_statement(valid.error());
  }
  const json::Object& filters = filters_of(arguments);
  if (filters.empty() && !allow_all(arguments)) return fail("empty filters require allow_all=true");

  db::Statement st;
  st.sql.reserve(48 + (values->size() + filters.size()) * 64);
  st.sql += "UPDATE ";
  dialect.append_table(st.sql, table);
  st.sql += " SET ";
  bool first = true;
  for (const auto& [name, value] : *values) {
    if (!first) st.sql.push_back(',');
    first = false;
    dialect.append_ident(st.sql, name);
    st.sql += " = ";
    const db::ColumnInfo& column = *table.column(name);
    if (auto r = dialect.check_stored(column, value); !r) return fail_statement(r.error());
    if (auto r = append_bound(st.sql, st.params, 1, dialect, column, value); !r) {
      return fail_statement(r.error());
    }
  }
  // The filter placeholders go on counting after the SET values.
  if (auto r = append_where(st.sql, st.params, 1, dialect, table, filters); !r) {
    return fail_statement(r.error());
  }
  return st;
}

Result<db::Statement> build_delete(const db::Dialect& dialect, const db::TableInfo& table,
                                   const json::Value& arguments) {
  const json::Object& filters = filters_of(arguments);
  if (filters.empty() && !allow_all(arguments)) return fail("empty filters require allow_all=true");

  db::Statement st;
  st.sql.reserve(32 + filters.size() * 64);
  st.sql += "DELETE FROM ";
  dialect.append_table(st.sql, table);
  if (auto r = append_where(st.sql, st.params, 1, dialect, table, filters); !r) {
    return fail_statement(r.error());
  }
  return st;
}

}  // namespace mcp
