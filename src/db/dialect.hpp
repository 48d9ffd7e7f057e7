#pragma once

// How SQL text is written for each database product: identifier quoting,
// placeholders and the expressions values are bound through, the select-list
// and ORDER BY items the row decoders expect, LIKE, INSERT ... RETURNING, and
// the check a value must pass before it is stored. Statement builders
// assemble SQL from these pieces and never ask which product they write for.
//
// Identifiers reach a dialect only after the catalog check; every name is
// written quoted, whatever it contains, and values only ever as placeholders.
// Each backend's dialect lives in its own file (sqlite_dialect.cpp, ...) and is
// reached through the backend table (db/backends.hpp).

#include <cstddef>
#include <string>
#include <string_view>

#include "db/types.hpp"
#include "error.hpp"
#include "json/value.hpp"

namespace db {

class Dialect {
 public:
  Dialect(const Dialect&) = delete;
  Dialect& operator=(const Dialect&) = delete;

  // Appends `ident` as one quoted identifier: in double quotes on SQLite and
  // PostgreSQL, in backticks on MySQL, the quote character doubled inside.
  // Any text, the empty name included, stays one identifier.
  void append_ident(std::string& out, std::string_view ident) const;

  // Appends "{schema}.{name}" of `table`, both quoted.
  void append_table(std::string& out, const TableInfo& table) const;
  std::string qualified(const TableInfo& table) const;

  // Appends the placeholder of the `number`th value of a statement, counted
  // from 1: "?" on SQLite and MySQL, "${number}" on PostgreSQL.
  virtual void append_placeholder(std::string& out, std::size_t number) const;

  // Appends the expression that binds a value meant for `column` as the
  // `number`th value of the statement, and returns the value to bind.
  // SQLite and MySQL: "?" and the value unchanged. PostgreSQL:
  // "${number}::text::{type}" with the value sent as text (or null), so the
  // server reads it with the column's own input rules; fails with the
  // array-literal error when an ARRAY column gets a value that is not an
  // array.
  virtual Result<json::Value> append_bound(std::string& out, std::size_t number,
                                           const ColumnInfo& column,
                                           const json::Value& value) const;

  // Whether `value` may be stored in `column`: asked of INSERT and UPDATE
  // values before anything runs (filters store nothing). Only SQLite refuses
  // anything: a number that its integer column would keep as another number
  // fails with "integer column {name} cannot hold the number {text} exactly".
  virtual Result<void> check_stored(const ColumnInfo& column, const json::Value& value) const;

  // Appends the select-list item that returns `column` in the form the row
  // decoder reads, named after the column: a CAST to the column's type word
  // on SQLite; on PostgreSQL and MySQL the column bare or in the server's
  // JSON wrapper (to_jsonb, JSON_EXTRACT(JSON_ARRAY(...), '$[0]')), as the
  // backend's type rules (db/native.hpp) say for its type.
  virtual void append_select_column(std::string& out, const ColumnInfo& column) const = 0;

  // Appends the ORDER BY item, without its direction, that sorts by the
  // stored value of `column`: the column qualified with its table, or on
  // PostgreSQL, for a type without a default ordering, its to_jsonb form.
  virtual void append_order_item(std::string& out, const TableInfo& table,
                                 const ColumnInfo& column) const;

  // Appends "CAST({column} AS {text type}) LIKE {placeholder}": the column's
  // text form compared with a pattern bound, as the `number`th value, just
  // as it came (no cast on the placeholder, wildcards left to the database).
  void append_like(std::string& out, std::string_view column, std::size_t number) const;

  // Written after the table name of every INSERT: " AS inserted" on
  // PostgreSQL (the row its RETURNING clause names), empty elsewhere.
  std::string_view insert_alias() const noexcept { return words_.insert_alias; }

  // Ends an INSERT that returns its rows: " RETURNING *" on SQLite,
  // " RETURNING to_jsonb(inserted) AS __row" on PostgreSQL; empty on MySQL,
  // which reports its insert id instead.
  std::string_view insert_returning() const noexcept { return words_.insert_returning; }

 protected:
  // The parts of a dialect that are plain words.
  struct Words {
    char quote;
    std::string_view like_text_type;
    std::string_view insert_alias;
    std::string_view insert_returning;
  };
  explicit Dialect(const Words& words) noexcept : words_(words) {}
  ~Dialect() = default;

 private:
  Words words_;
};

// The dialect of `backend`; it lives as long as the program.
const Dialect& dialect_of(Backend backend) noexcept;

// `ident` as one quoted identifier of `backend` (see Dialect::append_ident):
// quote_ident(Backend::MySql, "a`b") is "`a``b`".
std::string quote_ident(Backend backend, std::string_view ident);

}  // namespace db
