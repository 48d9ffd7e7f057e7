#pragma once

// One statement as it is written: its SQL text, the values bound to it and
// the numbers of their placeholders. The writer owns all three, so the
// number of the next placeholder always follows from the values already
// bound and no builder carries a counter of its own. Identifiers go in only
// quoted, values only as placeholders; the dialect decides how each looks.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "db/dialect.hpp"
#include "db/types.hpp"
#include "error.hpp"
#include "json/value.hpp"

namespace db {

class SqlWriter {
 public:
  // A statement whose first placeholder is the `first`th (only numbered
  // placeholders show it); 1 for a statement of its own.
  explicit SqlWriter(const Dialect& dialect, std::size_t first = 1) noexcept
      : dialect_(&dialect), first_(first) {}

  // SQL text written as it is: keywords and punctuation, never a name or a
  // value from outside.
  SqlWriter& operator<<(std::string_view sql) {
    statement_.sql += sql;
    return *this;
  }
  SqlWriter& operator<<(char c) {
    statement_.sql.push_back(c);
    return *this;
  }
  // An integer made by the service, in decimal (LIMIT, OFFSET).
  SqlWriter& number(std::uint64_t n);

  // `name` as one quoted identifier.
  SqlWriter& ident(std::string_view name);
  // "{schema}.{name}" of `table`, both quoted.
  SqlWriter& table(const TableInfo& table);
  // The dialect's select-list item of `column`, named after the column.
  SqlWriter& select_item(const ColumnInfo& column);
  // The ORDER BY item, without its direction, that sorts by the stored value
  // of `column` of `table`.
  SqlWriter& order_item(const TableInfo& table, const ColumnInfo& column);
  // The alias an INSERT gives its table (" AS inserted" on PostgreSQL).
  SqlWriter& insert_alias();
  // The clause that makes an INSERT return its rows, where the database can.
  SqlWriter& insert_returning();

  // The expression that binds `value` for `column`; the value (in the form
  // the dialect sends it) becomes the next bound value. Fails, writing
  // nothing, when the dialect cannot send it (a PostgreSQL array column
  // given something other than an array).
  Result<void> bind(const ColumnInfo& column, const json::Value& value);
  // The same for a value that is to be stored in `column`: it must pass the
  // dialect's check_stored first.
  Result<void> store(const ColumnInfo& column, const json::Value& value);
  // "CAST({column} AS {text type}) LIKE {placeholder}", the pattern bound as
  // it came.
  void like(const ColumnInfo& column, std::string pattern);

  // Writes every item of `items` with `write(item)`, `glue` between two of
  // them. When `write` returns Result<void>, the first failure ends the join
  // and is returned.
  template <class Range, class Write>
  auto join(const Range& items, Write&& write, std::string_view glue);

  // The number of the next placeholder.
  std::size_t next_number() const noexcept { return first_ + statement_.params.size(); }
  void reserve(std::size_t sql_bytes, std::size_t values) {
    statement_.sql.reserve(sql_bytes);
    statement_.params.reserve(values);
  }

  const std::string& sql() const noexcept { return statement_.sql; }
  const std::vector<json::Value>& values() const noexcept { return statement_.params; }

  // The statement written so far; the writer is left empty.
  Statement finish() && noexcept { return std::move(statement_); }

 private:
  const Dialect* dialect_;
  std::size_t first_;
  Statement statement_;
};

template <class Range, class Write>
auto SqlWriter::join(const Range& items, Write&& write, std::string_view glue) {
  using Written = decltype(write(*std::begin(items)));
  bool first = true;
  if constexpr (std::is_void_v<Written>) {
    for (const auto& item : items) {
      if (!first) statement_.sql += glue;
      first = false;
      write(item);
    }
  } else {
    static_assert(std::is_same_v<Written, Result<void>>, "write returns void or Result<void>");
    for (const auto& item : items) {
      if (!first) statement_.sql += glue;
      first = false;
      if (auto written = write(item); !written) return written;
    }
    return Result<void>{};
  }
}

}  // namespace db
