#pragma once

// The filter language of the data tools: a filters object (column -> value or
// operator object) read into conditions, and the WHERE clause written from
// them with catalog-checked, quoted column names and placeholders only.
//
// A new operator is an enumerator of `Op`, its name in the table of
// filters.cpp and its case in the switch of `write_test` there (the compiler
// asks for that case).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/dialect.hpp"
#include "db/sql_writer.hpp"
#include "db/types.hpp"
#include "json/value.hpp"

namespace mcp {

// The operators, in the byte order of their names.
enum class Op : std::uint8_t { Eq, Gt, Gte, In, IsNull, Like, Lt, Lte, Ne };
inline constexpr std::size_t op_count = 9;

// One operator of an operator object and its operand (borrowed from the
// arguments; its kind is checked when the clause is written).
struct Test {
  Op op;
  const json::Value* operand;
};

// The condition on one column. Every pointer borrows from the arguments.
struct Condition {
  enum class Form : std::uint8_t {
    IsNull,     // the condition is null
    Operators,  // a non-empty object whose keys are all operator names
    Equals,     // anything else: the column equals `value` as a whole
  };
  std::string_view column;
  Form form;
  const json::Value* value;
  // Form::Operators: the operators in name order (the first `test_count`).
  std::array<Test, op_count> tests{};
  std::size_t test_count = 0;

  std::span<const Test> operators() const noexcept { return {tests.data(), test_count}; }
};

// The conditions of a filters object, one per key, in byte order of the
// column names. Reading cannot fail: an object with a key that is not an
// operator name is a value compared as a whole.
using Filters = std::vector<Condition>;
Filters read_filters(const json::Object& filters);

// The name of an operator, as the filters object spells it.
std::string_view op_name(Op op) noexcept;

// Writes the WHERE clause of `filters` on `table` (nothing when there are
// none; else " WHERE " and the clauses joined with " AND "). Every column is
// checked against the table first (the unknown-column error of the first
// stranger); then the clauses are written column by column, the operators of
// one column in name order, and the first failure ends the writing: "in must
// be an array", "like must be a string", "is_null must be boolean", or the
// dialect's refusal of a value.
Result<void> write_where(db::SqlWriter& sql, const db::TableInfo& table, const Filters& filters);

// The WHERE text and the values for its placeholders, the first numbered
// `first`.
Result<std::pair<std::string, std::vector<json::Value>>> filter_clause(const db::Dialect& dialect,
                                                                       const db::TableInfo& table,
                                                                       const json::Object& filters,
                                                                       std::size_t first);

}  // namespace mcp
