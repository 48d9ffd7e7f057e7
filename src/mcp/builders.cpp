#include "mcp/builders.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "db/sqlite_column.hpp"
#include "mcp/filters.hpp"
#include "text/ascii.hpp"

namespace mcp {

namespace {

constexpr std::uint64_t default_limit = 100;
constexpr std::uint64_t max_limit = 1000;

// A column of INTEGER affinity turns a REAL into an integer only when that
// loses nothing, and keeps any other REAL as it is; its value then reads back
// as a different number. So a number bound for such a column must be an
// integer of the 64-bit range whose double form (the binding of a number
// written with a fraction or an exponent) is that integer exactly.
bool sqlite_integer_holds(const json::Number& n) {
  if (json::as_int64(n)) return true;
  std::string_view t = n.text;
  bool negative = false;
  if (!t.empty() && t.front() == '-') {
    negative = true;
    t.remove_prefix(1);
  }
  std::string digits;
  long long exponent = 0;
  std::size_t i = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) digits.push_back(t[i]);
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      digits.push_back(t[i]);
      --exponent;
    }
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) exp_negative = t[i++] == '-';
    long long e = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      if (e < 100'000) e = e * 10 + (t[i] - '0');
    }
    exponent += exp_negative ? -e : e;
  }
  const std::size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) return true;  // zero, however it is written
  digits.erase(0, lead);
  while (digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  if (exponent < 0) return false;  // a fraction remains
  if (static_cast<long long>(digits.size()) + exponent > 19) return false;
  // At most 19 digits: below 10^19, within unsigned 64 bits.
  std::uint64_t value = 0;
  for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
  for (long long k = 0; k < exponent; ++k) value *= 10;
  const std::uint64_t limit = (std::uint64_t{1} << 63) - (negative ? 0 : 1);
  if (value > limit) return false;
  const auto d = json::as_double(n);
  if (!d) return false;
  const double magnitude = negative ? -*d : *d;
  return magnitude >= 0 && magnitude < 0x1p64 && static_cast<std::uint64_t>(magnitude) == value &&
         static_cast<double>(static_cast<std::uint64_t>(magnitude)) == magnitude;
}

// Whether SQLite reads `column` back as an integer (a BOOLEAN reads any
// number as true or false, so it takes any number).
bool sqlite_integer_column(db::Backend backend, const db::ColumnInfo& column) {
  return backend == db::Backend::Sqlite && db::sqlite::column_rule(column.data_type).integer();
}

// Refuses, before anything runs, a number that a SQLite integer column would
// store as some other number.
Result<void> check_integer_value(const db::ColumnInfo& column, const json::Value& value) {
  const json::Number* n = value.if_number();
  if (n == nullptr || sqlite_integer_holds(*n)) return {};
  return fail("integer column " + column.name + " cannot hold the number " + n->text + " exactly");
}

enum class MySqlInner { Plain, Unsigned, Base64, GeoJson };

// Values JSON_ARRAY cannot carry as they are: bytes become Base64 text,
// spatial values GeoJSON, bit fields an unsigned number.
MySqlInner mysql_inner(std::string_view data_type) {
  const std::string t = text::ascii_lower(data_type);
  if (t == "bit") return MySqlInner::Unsigned;
  if (t == "binary" || t == "varbinary" || t == "blob" || t == "tinyblob" || t == "mediumblob" ||
      t == "longblob") {
    return MySqlInner::Base64;
  }
  if (t == "geometry" || t == "point" || t == "linestring" || t == "polygon" ||
      t == "multipoint" || t == "multilinestring" || t == "multipolygon" ||
      t == "geometrycollection") {
    return MySqlInner::GeoJson;
  }
  return MySqlInner::Plain;
}

void append_number(std::string& out, std::uint64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

void append_qualified(std::string& out, db::Backend backend, const db::TableInfo& table) {
  append_ident(out, backend, table.schema);
  out.push_back('.');
  append_ident(out, backend, table.name);
}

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

// PostgreSQL types without a default ordering: sorting by the column itself
// fails, so these sort by their to_jsonb form, as the select list gives it.
bool pg_unordered(const db::ColumnInfo& column) {
  std::string_view type = column.native_type;
  if (auto dot = type.find('.'); dot != std::string_view::npos) type = type.substr(dot + 1);
  if (type.starts_with('_')) type.remove_prefix(1);  // the array type of the same element
  for (std::string_view t : {"json", "xml", "point", "line", "lseg", "box", "path", "polygon", "circle"}) {
    if (type == t) return true;
  }
  return false;
}

// An ORDER BY item names the stored column, qualified with its table. A bare
// name would resolve to the select-list item of the same name, which is the
// column converted for the row decoder: JSON text on MySQL (MariaDB sorts it
// as text: 1, 10, 2), jsonb on PostgreSQL (intervals, inet and arrays sort
// wrongly), a CAST on SQLite (integers in an untyped or DATETIME column sort
// as text).
void append_order_column(std::string& out, db::Backend backend, const db::TableInfo& table,
                         const db::ColumnInfo& column) {
  const bool as_jsonb = backend == db::Backend::Postgres && pg_unordered(column);
  if (as_jsonb) out += "to_jsonb(";
  append_qualified(out, backend, table);
  out.push_back('.');
  append_ident(out, backend, column.name);
  if (as_jsonb) out.push_back(')');
}

bool allow_all(const json::Value& arguments) {
  const json::Value* flag = arguments.find("allow_all");
  return flag != nullptr && flag->if_bool() != nullptr && *flag->if_bool();
}

Result<db::Statement> fail_statement(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace

const json::Object& filters_of(const json::Value& arguments) {
  static const json::Object none;
  const json::Value* filters = arguments.find("filters");
  if (filters != nullptr && filters->is_object()) return *filters->if_object();
  return none;
}

std::string qualified(db::Backend backend, const db::TableInfo& table) {
  std::string out;
  out.reserve(table.schema.size() + table.name.size() + 5);
  append_qualified(out, backend, table);
  return out;
}

Result<void> append_select_expression(std::string& out, db::Backend backend,
                                      const db::TableInfo& table, std::string_view column) {
  switch (backend) {
    case db::Backend::Postgres:
      out += "to_jsonb(";
      append_ident(out, backend, column);
      out += ") AS ";
      append_ident(out, backend, column);
      return {};
    case db::Backend::Sqlite: {
      const db::ColumnInfo* info = table.column(column);
      if (info == nullptr) return fail("unknown selected column");
      out += "CAST(";
      append_ident(out, backend, column);
      out += " AS ";
      out += db::sqlite::column_rule(info->data_type).cast_word();
      out += ") AS ";
      append_ident(out, backend, column);
      return {};
    }
    case db::Backend::MySql: {
      const db::ColumnInfo* info = table.column(column);
      if (info == nullptr) return fail("unknown selected column");
      out += "JSON_EXTRACT(JSON_ARRAY(";
      switch (mysql_inner(info->data_type)) {
        case MySqlInner::Plain:
          append_ident(out, backend, column);
          break;
        case MySqlInner::Unsigned:
          out += "CAST(";
          append_ident(out, backend, column);
          out += " AS UNSIGNED)";
          break;
        case MySqlInner::Base64:
          out += "TO_BASE64(";
          append_ident(out, backend, column);
          out.push_back(')');
          break;
        case MySqlInner::GeoJson:
          out += "ST_AsGeoJSON(";
          append_ident(out, backend, column);
          out.push_back(')');
          break;
      }
      out += "), '$[0]') AS ";
      append_ident(out, backend, column);
      return {};
    }
  }
  return fail("unknown selected column");
}

Result<std::string> select_expression(db::Backend backend, const db::TableInfo& table,
                                      std::string_view column) {
  std::string out;
  out.reserve(2 * column.size() + 48);
  if (auto r = append_select_expression(out, backend, table, column); !r) {
    return std::unexpected<Error>(std::move(r.error()));
  }
  return out;
}

Result<SelectQuery> build_select(db::Backend backend, const db::TableInfo& table,
                                 const json::Value& arguments) {
  SelectQuery query;

  // The requested names as a set: duplicates collapse and the order is byte
  // order, whatever order the request used.
  if (const json::Value* columns = arguments.find("columns")) {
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
  sql.reserve(64 + query.columns.size() * 64);
  sql += "SELECT ";
  bool first = true;
  for (const std::string& name : query.columns) {
    if (!first) sql.push_back(',');
    first = false;
    if (auto r = append_select_expression(sql, backend, table, name); !r) {
      return std::unexpected<Error>(std::move(r.error()));
    }
  }
  sql += " FROM ";
  append_qualified(sql, backend, table);
  if (auto r = append_where(sql, query.statement.params, 1, backend, table, filters_of(arguments));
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
      append_order_column(sql, backend, table, *table.column(name));
      sql.push_back(' ');
      sql += direction;
    }
  }

  const std::uint64_t limit =
      std::min(read_count(arguments.find("limit")).value_or(default_limit), max_limit);
  const std::uint64_t offset = read_count(arguments.find("offset")).value_or(0);
  sql += " LIMIT ";
  append_number(sql, limit);
  sql += " OFFSET ";
  append_number(sql, offset);
  return query;
}

Result<db::Statement> build_insert(db::Backend backend, const db::TableInfo& table,
                                   const std::vector<json::Object>& rows, bool returning) {
  if (rows.empty()) return fail("rows cannot be empty");
  for (const json::Object& row : rows) {
    if (row.empty()) return fail("insert row cannot be empty");
    if (auto valid = db::validate_columns(table, row); !valid) return fail_statement(valid.error());
  }
  // Keys are kept sorted, so equal key sets always list in the same order.
  const json::Object& head = rows.front();
  for (const json::Object& row : rows) {
    if (row.size() != head.size() ||
        !std::equal(row.begin(), row.end(), head.begin(),
                    [](const auto& a, const auto& b) { return a.first == b.first; })) {
      return fail("all batch rows must have the same columns in the same order");
    }
  }

  std::vector<const db::ColumnInfo*> columns;
  std::vector<bool> integer_columns;
  columns.reserve(head.size());
  for (const auto& member : head) {
    columns.push_back(table.column(member.first));
    integer_columns.push_back(sqlite_integer_column(backend, *columns.back()));
  }

  db::Statement st;
  st.params.reserve(rows.size() * columns.size());
  st.sql.reserve(64 + columns.size() * 24 + rows.size() * columns.size() *
                                                   (backend == db::Backend::Postgres ? 40 : 2));
  st.sql += "INSERT INTO ";
  append_qualified(st.sql, backend, table);
  // The alias names the row for RETURNING to_jsonb(inserted); it is kept
  // without RETURNING too so both forms share one shape.
  if (backend == db::Backend::Postgres) st.sql += " AS inserted";
  st.sql += " (";
  bool first = true;
  for (const db::ColumnInfo* c : columns) {
    if (!first) st.sql.push_back(',');
    first = false;
    append_ident(st.sql, backend, c->name);
  }
  st.sql += ") VALUES ";
  bool first_row = true;
  for (const json::Object& row : rows) {
    if (!first_row) st.sql.push_back(',');
    first_row = false;
    st.sql.push_back('(');
    std::size_t i = 0;
    for (const auto& member : row) {
      if (i != 0) st.sql.push_back(',');
      if (integer_columns[i]) {
        if (auto r = check_integer_value(*columns[i], member.second); !r) return fail_statement(r.error());
      }
      if (auto r = append_bound(st.sql, st.params, 1, backend, *columns[i], member.second); !r) {
        return fail_statement(r.error());
      }
      ++i;
    }
    st.sql.push_back(')');
  }
  if (returning) {
    if (backend == db::Backend::Sqlite) st.sql += " RETURNING *";
    if (backend == db::Backend::Postgres) st.sql += " RETURNING to_jsonb(inserted) AS __row";
  }
  return st;
}

Result<db::Statement> build_update(db::Backend backend, const db::TableInfo& table,
                                   const json::Value& arguments) {
  const json::Value* values_arg = arguments.find("values");
  const json::Object* values = values_arg != nullptr ? values_arg->if_object() : nullptr;
  if (values == nullptr) return fail("values must be object");
  if (values->empty()) return fail("values cannot be empty");
  if (auto valid = db::validate_columns(table, *values); !valid) return fail_statement(valid.error());
  const json::Object& filters = filters_of(arguments);
  if (filters.empty() && !allow_all(arguments)) return fail("empty filters require allow_all=true");

  db::Statement st;
  st.sql.reserve(48 + (values->size() + filters.size()) * 64);
  st.sql += "UPDATE ";
  append_qualified(st.sql, backend, table);
  st.sql += " SET ";
  bool first = true;
  for (const auto& [name, value] : *values) {
    if (!first) st.sql.push_back(',');
    first = false;
    append_ident(st.sql, backend, name);
    st.sql += " = ";
    const db::ColumnInfo& column = *table.column(name);
    if (sqlite_integer_column(backend, column)) {
      if (auto r = check_integer_value(column, value); !r) return fail_statement(r.error());
    }
    if (auto r = append_bound(st.sql, st.params, 1, backend, column, value); !r) {
      return fail_statement(r.error());
    }
  }
  // The filter placeholders go on counting after the SET values.
  if (auto r = append_where(st.sql, st.params, 1, backend, table, filters); !r) {
    return fail_statement(r.error());
  }
  return st;
}

Result<db::Statement> build_delete(db::Backend backend, const db::TableInfo& table,
                                   const json::Value& arguments) {
  const json::Object& filters = filters_of(arguments);
  if (filters.empty() && !allow_all(arguments)) return fail("empty filters require allow_all=true");

  db::Statement st;
  st.sql.reserve(32 + filters.size() * 64);
  st.sql += "DELETE FROM ";
  append_qualified(st.sql, backend, table);
  if (auto r = append_where(st.sql, st.params, 1, backend, table, filters); !r) {
    return fail_statement(r.error());
  }
  return st;
}

}  // namespace mcp
