#include "mcp/filters.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace mcp {

namespace {

constexpr std::array<std::string_view, 9> operator_names = {"eq",   "gt", "gte", "in", "is_null",
                                                            "like", "lt", "lte", "ne"};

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

// One operator of an operator object, e.g. "gte": 18.
Result<void> append_operator(std::string& sql, std::vector<json::Value>& params, std::size_t base,
                             const db::Dialect& dialect, const db::ColumnInfo& column,
                             std::string_view op, const json::Value& operand) {
  const auto comparison = [&](std::string_view sign) -> Result<void> {
    dialect.append_ident(sql, column.name);
    sql += sign;
    return append_bound(sql, params, base, dialect, column, operand);
  };
  const auto null_test = [&](bool is_null) {
    dialect.append_ident(sql, column.name);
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
    dialect.append_ident(sql, column.name);
    sql += " IN (";
    bool first = true;
    for (const json::Value& item : *items) {
      if (!first) sql.push_back(',');
      first = false;
      if (auto r = append_bound(sql, params, base, dialect, column, item); !r) return r;
    }
    sql.push_back(')');
    return {};
  }
  if (op == "like") {
    const std::string* pattern = operand.if_string();
    if (pattern == nullptr) return fail("like must be a string");
    dialect.append_like(sql, column.name, base + params.size());
    params.emplace_back(*pattern);
    return {};
  }
  // is_null: the only operator left, since the object was checked.
  const bool* flag = operand.if_bool();
  if (flag == nullptr) return fail("is_null must be boolean");
  return null_test(*flag);
}

}  // namespace

Result<void> append_bound(std::string& sql, std::vector<json::Value>& params, std::size_t base,
                          const db::Dialect& dialect, const db::ColumnInfo& column,
                          const json::Value& value) {
  auto bound = dialect.append_bound(sql, base + params.size(), column, value);
  if (!bound) return fail(std::move(bound.error()));
  params.push_back(std::move(*bound));
  return {};
}

Result<void> append_where(std::string& sql, std::vector<json::Value>& params, std::size_t base,
                          const db::Dialect& dialect, const db::TableInfo& table,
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
    if (column == nullptr) {
      return fail("unknown column " + name + " on " + table.schema + "." + table.name);
    }

    if (condition.is_null()) {
      next_clause();
      dialect.append_ident(sql, column->name);
      sql += " IS NULL";
    } else if (is_operator_object(condition)) {
      for (const auto& [op, operand] : *condition.if_object()) {
        next_clause();
        if (auto r = append_operator(sql, params, base, dialect, *column, op, operand); !r) {
          return r;
        }
      }
    } else {
      next_clause();
      dialect.append_ident(sql, column->name);
      sql += " = ";
      if (auto r = append_bound(sql, params, base, dialect, *column, condition); !r) return r;
    }
  }
  return {};
}

Result<std::pair<std::string, std::vector<json::Value>>> filter_clause(const db::Dialect& dialect,
                                                                       const db::TableInfo& table,
                                                                       const json::Object& filters,
                                                                       std::size_t first) {
  std::pair<std::string, std::vector<json::Value>> out;
  out.first.reserve(filters.size() * 48);
  if (auto r = append_where(out.first, out.second, first, dialect, table, filters); !r) {
    return fail(std::move(r.error()));
  }
  return out;
}

}  // namespace mcp
