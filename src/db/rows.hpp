#pragma once

// What every backend does with the rows it reads: grouping catalog rows into
// tables, and laying query rows out as JSON objects keyed by column names.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/types.hpp"
#include "json/rows_writer.hpp"
#include "json/value.hpp"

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
// which result column goes under which name, its key as the rows writer
// puts it, and the backend's `Rule` for reading it (from the column's catalog
// entry, when the table has one). The i-th name labels result column i; when
// a name repeats, its last column wins. Entries are kept in key order, so
// each row's members are written (or appended to its object) in turn.
template <class Rule>
class RowLayout {
 public:
  // `rule_of(const ColumnInfo*)` gives the rule of one column; the pointer is
  // null for a name that is not a column of `table`.
  template <class RuleOf>
  RowLayout(const TableInfo& table, const std::vector<std::string>& names, RuleOf rule_of) {
    for (const auto& [name, column] : detail::key_order(names)) {
      entries_.push_back(
          Entry{name, json::RowsWriter::key(*name), column, rule_of(table.column(*name))});
    }
  }

  // One row written to `out`: per entry its key, then `cell(column, rule)`
  // writes the value of that result column of the row at hand to `out`.
  template <class Cell>
  void write_row(json::RowsWriter& out, Cell&& cell) const {
    out.begin_row();
    for (const Entry& e : entries_) {
      out.member(e.key);
      cell(e.column, e.rule);
    }
    out.end_row();
  }

  // One row: `cell(column, rule)` reads the value of one result column of the
  // row at hand. `names` must outlive the layout.
  template <class Cell>
  json::Value object(Cell&& cell) const {
    json::Object out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.append(*e.name, cell(e.column, e.rule));
    return out;
  }

 private:
  struct Entry {
    const std::string* name;
    json::RowsWriter::Key key;
    int column;
    Rule rule;
  };

  std::vector<Entry> entries_;
};

}  // namespace db
