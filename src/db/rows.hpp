#pragma once

// What every backend does with the rows it reads: grouping catalog rows into
// tables, and laying query rows out as JSON objects keyed by column names.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/row_sink.hpp"
#include "db/types.hpp"

namespace db {

// One column of one base table, as a backend's catalog query reports it.
struct CatalogRow {
  std::string schema;
  std::string table;
  ColumnInfo column;
};

// The tables of the rows, in the order each table first appears, each with
// its columns in row order. Rows of one table need not be adjacent.
std::vector<TableInfo> group_tables(std::vector<CatalogRow> rows);

// The errors of a catalog query whose result lacks a column it must have, or
// holds a NULL where text is expected.
Error missing_catalog_column(std::string_view name);
Error null_catalog_column(std::string_view name);

namespace detail {
// Each distinct name with the last column it labels, in key order.
std::vector<std::pair<const std::string*, int>> key_order(const std::vector<std::string>& names);
}  // namespace detail

// The layout of the rows of one statement, worked out once per statement:
// which result column goes under which name, and the backend's `Rule` for
// reading it (from the column's catalog entry, when the table has one). The
// i-th name labels result column i; when a name repeats, its last column
// wins. Entries are kept in key order, so each row's members are written in
// turn. `names` must outlive the layout.
template <class Rule>
class RowLayout {
 public:
  // `rule_of(const ColumnInfo*)` gives the rule of one column; the pointer is
  // null for a name that is not a column of `table`.
  template <class RuleOf>
  RowLayout(const TableInfo& table, const std::vector<std::string>& names, RuleOf rule_of) {
    for (const auto& [name, column] : detail::key_order(names)) {
      entries_.push_back(Entry{name, column, rule_of(table.column(*name))});
    }
  }

  // The member names, in the order `write_row` writes them, told to `out`.
  void declare(RowSink& out) const {
    std::vector<std::string_view> names;
    names.reserve(entries_.size());
    for (const Entry& e : entries_) names.emplace_back(*e.name);
    out.columns(names);
  }

  // One row written to `out`: per entry its member, then `cell(column, rule)`
  // writes the value of that result column of the row at hand to `out`.
  template <class Cell>
  void write_row(RowSink& out, Cell&& cell) const {
    out.begin_row();
    for (std::size_t k = 0; k < entries_.size(); ++k) {
      out.member(k);
      cell(entries_[k].column, entries_[k].rule);
    }
    out.end_row();
  }

 private:
  struct Entry {
    const std::string* name;
    int column;
    Rule rule;
  };

  std::vector<Entry> entries_;
};

}  // namespace db
