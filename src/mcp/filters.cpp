#include "mcp/filters.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

namespace mcp {

namespace {

constexpr std::array<std::string_view, 9> operator_names = {
    "eq", "gt", "gte", "in", "is_null", "like", "lt", "lte", "ne"};

bool is_operator_name(std::string_view key) {
  return std::find(operator_names.begin(), operator_names.end(), key) != operator_names.end();
}

// A non-empty object whose keys are all operator names; any other object is
// a value compared as a whole.
bool is_operator_object(const json::Value& condition) {
  const json::Object* ops = condition.if_object();
  if (ops == nullptr || ops->empty()) return false;
  return std::all_of(ops->begin(), ops->end(),
                     [](const auto& member) { return is_operator_name(member.first); });
}

void append_number(std::string& out, std::size_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

void append_double_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

// The PostgreSQL type name of a column as a cast target: native_type is
// "schema.name"; it is split at the first dot only, so a dot inside the
// type's own name stays part of it.
void append_pg_type(std::string& out, std::string_view native_type) {
  const auto dot = native_type.find('.');
  if (dot == std::string_view::npos) {
    append_double_quoted(out, native_type);
    return;
  }
  append_double_quoted(out, native_type.substr(0, dot));
  out.push_back('.');
  append_double_quoted(out, native_type.substr(dot + 1));
}

void append_placeholder(std::string& sql, db::Backend backend, std::size_t number) {
  if (backend == db::Backend::Postgres) {
    sql.push_back('$');
    append_number(sql, number);
  } else {
    sql.push_back('?');
  }
}

// PostgreSQL receives every non-null value as text and the SQL casts it to
// the column's type, so the server parses it with the column's own input
// rules (numbers keep every digit, json keeps its JSON quotes).
Result<json::Value> pg_bound_value(const db::ColumnInfo& column, const json::Value& value) {
  if (value.is_null()) return json::Value(nullptr);
  if (column.data_type == "json" || column.data_type == "jsonb") return json::Value(json::write(value));
  if (column.data_type == "ARRAY") {
    auto literal = pg_array_literal(value);
    if (!literal) return fail(std::move(literal.error()));
    return json::Value(std::move(*literal));
  }
  if (const std::string* s = value.if_string()) return json::Value(*s);
  return json::Value(json::write(value));
}

void append_array_literal(std::string& out, const json::Array& items) {
  out.push_back('{');
  bool first = true;
  for (const json::Value& item : items) {
    if (!first) out.push_back(',');
    first = false;
    if (item.is_null()) {
      out += "NULL";
    } else if (const std::string* s = item.if_string()) {
      out.push_back('"');
      for (char c : *s) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
      }
      out.push_back('"');
    } else if (const json::Array* inner = item.if_array()) {
      append_array_literal(out, *inner);
    } else {
      json::write(out, item);
    }
  }
  out.push_back('}');
}

// One operator of an operator object, e.g. "gte": 18.
Result<void> append_operator(std::string& sql, std::vector<json::Value>& params, std::size_t base,
                             db::Backend backend, const db::ColumnInfo& column,
                             std::string_view op, const json::Value& operand) {
  const auto comparison = [&](std::string_view sign) -> Result<void> {
    append_ident(sql, backend, column.name);
    sql += sign;
    return append_bound(sql, params, base, backend, column, operand);
  };
  const auto null_test = [&](bool is_null) {
    append_ident(sql, backend, column.name);
    sql += is_null ? " IS NULL" : " IS NOT NULL";
    return Result<void>{};
  };

  if (op == "eq") return operand.is_null() ? null_test(true) : comparison(" = ");
  if (op == "ne") return operand.is_null() ? null_test(false) : comparison(" <> ");
  if (op == "gt") return comparison(" > ");
  if (op == "gte") return comparison(" >= ");
  if (op == "lt") return comparison(" < ");
  if (op == "lte") return comparison(" <= ");
  if (op == "in") {
    const json::Array* items = operand.if_array();
    if (items == nullptr) return fail("in must be an array");
    if (items->empty()) {
      sql += "1=0";
      return {};
    }
    append_ident(sql, backend, column.name);
    sql += " IN (";
    bool first = true;
    for (const json::Value& item : *items) {
      if (!first) sql.push_back(',');
      first = false;
      if (auto r = append_bound(sql, params, base, backend, column, item); !r) return r;
    }
    sql.push_back(')');
    return {};
  }
  if (op == "like") {
    const std::string* pattern = operand.if_string();
    if (pattern == nullptr) return fail("like must be a string");
    // The pattern is compared with the column's text form and bound as it
    // came: no cast on its placeholder, wildcards left to the database.
    sql += "CAST(";
    append_ident(sql, backend, column.name);
    sql += backend == db::Backend::MySql ? " AS CHAR) LIKE " : " AS TEXT) LIKE ";
    append_placeholder(sql, backend, base + params.size());
    params.emplace_back(*pattern);
    return {};
  }
  // is_null: the only operator left, since the object was checked.
  const bool* flag = operand.if_bool();
  if (flag == nullptr) return fail("is_null must be boolean");
  return null_test(*flag);
}

}  // namespace

void append_ident(std::string& out, db::Backend backend, std::string_view ident) {
  const char quote = backend == db::Backend::MySql ? '`' : '"';
  out.push_back(quote);
  for (char c : ident) {
    if (c == quote) out.push_back(quote);
    out.push_back(c);
  }
  out.push_back(quote);
}

Result<void> append_bound(std::string& sql, std::vector<json::Value>& params, std::size_t base,
                          db::Backend backend, const db::ColumnInfo& column,
                          const json::Value& value) {
  const std::size_t number = base + params.size();
  if (backend != db::Backend::Postgres) {
    sql.push_back('?');
    params.push_back(value);
    return {};
  }
  auto bound = pg_bound_value(column, value);
  if (!bound) return fail(std::move(bound.error()));
  append_placeholder(sql, backend, number);
  sql += "::text::";
  append_pg_type(sql, column.native_type);
  params.push_back(std::move(*bound));
  return {};
}

Result<void> append_where(std::string& sql, std::vector<json::Value>& params, std::size_t base,
                          db::Backend backend, const db::TableInfo& table,
                          const json::Object& filters) {
  if (auto valid = db::validate_columns(table, filters); !valid) return valid;

  bool first_clause = true;
  const auto next_clause = [&] {
    sql += first_clause ? " WHERE " : " AND ";
    first_clause = false;
  };

  // The map keeps keys in byte order, which is the order clauses are written.
  for (const auto& [name, condition] : filters) {
    const db::ColumnInfo* column = table.column(name);
    if (column == nullptr) return fail("unknown column " + name + " on " + table.schema + "." + table.name);

    if (condition.is_null()) {
      next_clause();
      append_ident(sql, backend, column->name);
      sql += " IS NULL";
    } else if (is_operator_object(condition)) {
      for (const auto& [op, operand] : *condition.if_object()) {
        next_clause();
        if (auto r = append_operator(sql, params, base, backend, *column, op, operand); !r) return r;
      }
    } else {
      next_clause();
      append_ident(sql, backend, column->name);
      sql += " = ";
      if (auto r = append_bound(sql, params, base, backend, *column, condition); !r) return r;
    }
  }
  return {};
}

Result<std::pair<std::string, std::vector<json::Value>>> filter_clause(
    db::Backend backend, const db::TableInfo& table, const json::Object& filters,
    std::size_t first) {
  std::pair<std::string, std::vector<json::Value>> out;
  out.first.reserve(filters.size() * 48);
  if (auto r = append_where(out.first, out.second, first, backend, table, filters); !r) {
    return fail(std::move(r.error()));
  }
  return out;
}

Result<std::pair<std::string, json::Value>> bind_expression(db::Backend backend, std::size_t number,
                                                            const db::ColumnInfo& column,
                                                            const json::Value& value) {
  std::string sql;
  std::vector<json::Value> params;
  if (auto r = append_bound(sql, params, number, backend, column, value); !r) {
    return fail(std::move(r.error()));
  }
  return std::pair{std::move(sql), std::move(params.front())};
}

Result<std::string> pg_array_literal(const json::Value& value) {
  const json::Array* items = value.if_array();
  if (items == nullptr) return fail("PostgreSQL array column requires a JSON array");
  std::string out;
  append_array_literal(out, *items);
  return out;
}

}  // namespace mcp
