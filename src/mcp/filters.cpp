#include "mcp/filters.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace mcp {

namespace {

// The one table of operator names, in byte order (which is also the order
// of the enumerators, and so the order in which an object lists them).
constexpr std::array<std::pair<std::string_view, Op>, op_count> op_names = {{
    {"eq", Op::Eq},
    {"gt", Op::Gt},
    {"gte", Op::Gte},
    {"in", Op::In},
    {"is_null", Op::IsNull},
    {"like", Op::Like},
    {"lt", Op::Lt},
    {"lte", Op::Lte},
    {"ne", Op::Ne},
}};

constexpr bool names_in_enumerator_order() {
  for (std::size_t i = 0; i < op_names.size(); ++i) {
    if (static_cast<std::size_t>(op_names[i].second) != i) return false;
    if (i != 0 && !(op_names[i - 1].first < op_names[i].first)) return false;
  }
  return true;
}
static_assert(names_in_enumerator_order(), "one name per operator, in byte order");

std::optional<Op> op_of(std::string_view name) {
  for (const auto& [text, op] : op_names) {
    if (text == name) return op;
  }
  return std::nullopt;
}

Result<void> write_null_test(db::SqlWriter& sql, const db::ColumnInfo& column, bool is_null) {
  sql.ident(column.name) << (is_null ? " IS NULL" : " IS NOT NULL");
  return {};
}

Result<void> write_comparison(db::SqlWriter& sql, const db::ColumnInfo& column,
                              std::string_view sign, const json::Value& operand) {
  sql.ident(column.name) << sign;
  return sql.bind(column, operand);
}

Result<void> write_in(db::SqlWriter& sql, const db::ColumnInfo& column,
                      const json::Value& operand) {
  const json::Array* items = operand.if_array();
  if (items == nullptr) return fail("in must be an array");
  if (items->empty()) {
    sql << "1=0";
    return {};
  }
  sql.ident(column.name) << " IN (";
  auto written = sql.join(
      *items, [&](const json::Value& item) { return sql.bind(column, item); }, ",");
  sql << ')';
  return written;
}

// One clause of an operator object, e.g. "gte": 18.
Result<void> write_test(db::SqlWriter& sql, const db::ColumnInfo& column, const Test& test) {
  const json::Value& operand = *test.operand;
  switch (test.op) {
    case Op::Eq:
      if (operand.is_null()) return write_null_test(sql, column, true);
      return write_comparison(sql, column, " = ", operand);
    case Op::Ne:
      if (operand.is_null()) return write_null_test(sql, column, false);
      return write_comparison(sql, column, " <> ", operand);
    case Op::Gt: return write_comparison(sql, column, " > ", operand);
    case Op::Gte: return write_comparison(sql, column, " >= ", operand);
    case Op::Lt: return write_comparison(sql, column, " < ", operand);
    case Op::Lte: return write_comparison(sql, column, " <= ", operand);
    case Op::In: return write_in(sql, column, operand);
    case Op::Like: {
      // bound as it came: no cast on the placeholder, wildcards left to the database
      const std::string* pattern = operand.if_string();
      if (pattern == nullptr) return fail("like must be a string");
      sql.like(column, *pattern);
      return {};
    }
    case Op::IsNull: {
      const bool* flag = operand.if_bool();
      if (flag == nullptr) return fail("is_null must be boolean");
      return write_null_test(sql, column, *flag);
    }
  }
  std::unreachable();
}

Result<void> write_condition(db::SqlWriter& sql, const db::ColumnInfo& column,
                             const Condition& condition) {
  switch (condition.form) {
    case Condition::Form::IsNull: return write_null_test(sql, column, true);
    case Condition::Form::Operators:
      return sql.join(
          condition.operators(), [&](const Test& test) { return write_test(sql, column, test); },
          " AND ");
    case Condition::Form::Equals:
      sql.ident(column.name) << " = ";
      return sql.bind(column, *condition.value);
  }
  std::unreachable();
}

}  // namespace

std::string_view op_name(Op op) noexcept { return op_names[static_cast<std::size_t>(op)].first; }

Filters read_filters(const json::Object& filters) {
  Filters out;
  out.reserve(filters.size());
  for (const auto& [name, value] : filters) {
    Condition& c = out.emplace_back(Condition{name, Condition::Form::Equals, &value});
    if (value.is_null()) {
      c.form = Condition::Form::IsNull;
      continue;
    }
    const json::Object* ops = value.if_object();
    if (ops == nullptr || ops->empty()) continue;
    for (const auto& [key, operand] : *ops) {
      const std::optional<Op> op = op_of(key);
      if (!op) {
        // not an operator object: the object is a value compared as a whole
        c.test_count = 0;
        break;
      }
      c.tests[c.test_count++] = Test{*op, &operand};
    }
    if (c.test_count != 0) c.form = Condition::Form::Operators;
  }
  return out;
}

Result<void> write_where(db::SqlWriter& sql, const db::TableInfo& table, const Filters& filters) {
  // Every column is checked before any clause is written, so an unknown
  // column is reported before a malformed condition of another one.
  for (const Condition& c : filters) {
    if (auto column = db::checked_column(table, c.column); !column) {
      return fail(std::move(column.error()));
    }
  }
  if (filters.empty()) return {};
  sql << " WHERE ";
  return sql.join(
      filters, [&](const Condition& c) { return write_condition(sql, *table.column(c.column), c); },
      " AND ");
}

Result<std::pair<std::string, std::vector<json::Value>>> filter_clause(const db::Dialect& dialect,
                                                                       const db::TableInfo& table,
                                                                       const json::Object& filters,
                                                                       std::size_t first) {
  db::SqlWriter sql(dialect, first);
  if (auto written = write_where(sql, table, read_filters(filters)); !written) {
    return fail(std::move(written.error()));
  }
  db::Statement statement = std::move(sql).finish();
  return std::pair(std::move(statement.sql), std::move(statement.params));
}

}  // namespace mcp
