// The filter and statement builders against one fixed table per dialect,
// with column names chosen to trip a careless writer (quote characters of
// every dialect, "?", "$1", ";", "--", a dot, non-ASCII, the empty name).
//
// Input: byte 0 picks the dialect (0 SQLite, 1 PostgreSQL, 2 MySQL, mod 3);
// byte 1 the first placeholder number of filter_clause (1-4) and whether the
// INSERT returns rows; the rest is the JSON text of tool arguments, read for
// "columns", "filters", "order_by", "limit", "offset", "values", "allow_all",
// "rows" (an array of row objects) and "value" (one value bound to every
// column).
//
// Every builder's answer is either an error whose message is one of the
// builders' messages, or SQL in which every quoted identifier is a name of
// the table (or its schema, its name, or on PostgreSQL a part of a column's
// type), no other quoting, comment or statement separator occurs, and the
// placeholders ("?", or "$n" numbered on from the first) match the values.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "check.hpp"
#include "db/dialect.hpp"
#include "db/postgres/postgres.hpp"
#include "db/types.hpp"
#include "json/value.hpp"
#include "mcp/arguments.hpp"
#include "mcp/builders.hpp"
#include "mcp/filters.hpp"

namespace {

using db::Backend;

// Builds the fixed table for one backend. The column names are the same for all three; only the
// types, the schema and the table name depend on the backend. The result is the same on each call,
// which fixture() relies on when it calls this twice per backend.
db::TableInfo make_table(Backend backend) {
  struct Col {
    const char* name;
    const char* sqlite;
    const char* pg_data;
    const char* pg_native;
    const char* mysql;
  };
  // The types are varied as well as the names. On PostgreSQL, int4 has no schema part and
  // my"schema.my.type has two dots. On SQLite one type is empty, and FLOATING POINT counts as an
  // integer type by SQLite's rules because it contains INT.
  static const Col cols[] = {
      {"id", "INTEGER", "integer", "pg_catalog.int4", "int"},
      {"name", "TEXT", "text", "pg_catalog.text", "varchar"},
      {"score", "REAL", "double precision", "pg_catalog.float8", "double"},
      {"avatar", "BLOB", "bytea", "pg_catalog.bytea", "blob"},
      {"meta", "", "jsonb", "pg_catalog.jsonb", "json"},
      {"doc", "JSON", "json", "pg_catalog.json", "LONGBLOB"},
      {"tags", "int[]", "ARRAY", "pg_catalog._text", "bit"},
      {"qu\"ote", "VARCHAR(20)", "USER-DEFINED", "my\"schema.my.type", "geometry"},
      {"back`tick", "DATETIME", "ARRAY", "pg_catalog._json", "varchar"},
      {"?", "FLOATING POINT", "integer", "int4", "int"},
      {"$1", "BOOLEAN", "USER-DEFINED", "public.point", "tinyint"},
      {"semi;--/*", "DECIMAL(10,2)", "USER-DEFINED", "public.circle", "text"},
      {"dot.ted", "numeric", "text", "pg_catalog.text", "POINT"},
      {"\xc3\xbcn\xc3\xaf", "blob", "interval", "pg_catalog.interval", "varbinary"},
      {"", "TEXT", "text", "pg_catalog.text", "text"},
      {"it's", "TEXT", "xml", "pg_catalog.xml", "text"},
  };
  db::TableInfo t;
  // Each table name contains the quote character of its own dialect, and so does the PostgreSQL
  // schema. A builder that forgets to double it produces SQL that check_sql cannot read back as
  // the right name.
  switch (backend) {
    case Backend::Sqlite:
      t.schema = "main";
      t.name = "peo\"ple";
      break;
    case Backend::Postgres:
      t.schema = "pub\"lic";
      t.name = "peo\"ple";
      break;
    case Backend::MySql:
      t.schema = "app";
      t.name = "peo`ple";
      break;
  }
  for (const Col& c : cols) {
    db::ColumnInfo info;
    info.name = c.name;
    info.data_type = backend == Backend::Sqlite     ? c.sqlite
                     : backend == Backend::Postgres ? c.pg_data
                                                    : c.mysql;
    // Only PostgreSQL has a separate native type here; for the others it repeats data_type.
    info.native_type = backend == Backend::Postgres ? c.pg_native : info.data_type;
    info.primary_key = info.name == "id";
    info.nullable = !info.primary_key;
    t.columns.push_back(std::move(info));
  }
  return t;
}

// Collects the names in plain form, without quotes or doubling, because check_sql undoes both
// before it looks a name up.
std::set<std::string> allowed_names(Backend backend, const db::TableInfo& t) {
  std::set<std::string> names{t.schema, t.name};
  for (const auto& c : t.columns) {
    names.insert(c.name);
    if (backend == Backend::Postgres) {
      // The type is split at the first dot only: pg_catalog.int4 allows pg_catalog and int4, while
      // my"schema.my.type allows my"schema and my.type. A type without a dot is allowed whole.
      const auto dot = c.native_type.find('.');
      if (dot == std::string::npos) {
        names.insert(c.native_type);
      } else {
        names.insert(c.native_type.substr(0, dot));
        names.insert(c.native_type.substr(dot + 1));
      }
    }
  }
  return names;
}

struct Fixture {
  db::TableInfo table;
  std::set<std::string> names;
};

// The tables are built on the first call and kept, so the reference stays valid for the whole run.
// The entries must stand in the order of the Backend values, since the value is used as the index.
const Fixture& fixture(Backend backend) {
  static const Fixture fixtures[] = {
      {make_table(Backend::Sqlite), allowed_names(Backend::Sqlite, make_table(Backend::Sqlite))},
      {make_table(Backend::Postgres),
       allowed_names(Backend::Postgres, make_table(Backend::Postgres))},
      {make_table(Backend::MySql), allowed_names(Backend::MySql, make_table(Backend::MySql))},
  };
  return fixtures[static_cast<int>(backend)];
}

// Every message the builders write, apart from the unknown-column one.
constexpr std::string_view fixed_messages[] = {
    "in must be an array",
    "like must be a string",
    "is_null must be boolean",
    "PostgreSQL array column requires a JSON array",
    "rows cannot be empty",
    "insert row cannot be empty",
    "all batch rows must have the same columns in the same order",
    "values must be object",
    "values cannot be empty",
    "empty filters require allow_all=true",
    "columns must be an array",
    "columns cannot be empty",
    "column must be string",
    "order_by must be array",
    "order_by.column required",
    "direction must be asc or desc",
};

// Tries the fixed messages first, then the two that contain names, and reports anything else. A
// new message in the builders therefore has to be added here or to fixed_messages.
void check_error(const db::TableInfo& t, const Error& e, std::string_view where) {
  const std::string& m = e.message;
  if (std::find(std::begin(fixed_messages), std::end(fixed_messages), m) !=
      std::end(fixed_messages))
    return;
  // "unknown column {key} on {schema}.{table}", the key not a column
  const std::string prefix = "unknown column ";
  const std::string suffix = " on " + t.schema + "." + t.name;
  // The length is tested first because prefix and suffix could overlap in a short message, and the
  // subtraction below would then wrap around. From "unknown column age on main.peo"ple" the key
  // age remains.
  if (m.size() >= prefix.size() + suffix.size() && m.starts_with(prefix) && m.ends_with(suffix)) {
    const std::string key = m.substr(prefix.size(), m.size() - prefix.size() - suffix.size());
    fuzz::check(t.column(key) == nullptr, "unknown-column error for a column", m);
    return;
  }
  // "integer column {name} cannot hold the number {text} exactly", SQLite's
  // stored-value check, for a column of the table
  const std::string integer_prefix = "integer column ";
  const std::string_view number_word = " cannot hold the number ";
  if (m.starts_with(integer_prefix) && m.ends_with(" exactly")) {
    // The search starts behind the prefix, and no column name contains these words, so the first
    // match ends the name. "integer column id cannot hold the number 2.5 exactly" gives id.
    const auto at = m.find(number_word, integer_prefix.size());
    fuzz::check(at != std::string::npos, "integer-column error without its number", m);
    const std::string name = m.substr(integer_prefix.size(), at - integer_prefix.size());
    fuzz::check(t.column(name) != nullptr, "integer-column error for an unknown column", m);
    return;
  }
  fuzz::broken("message not among the builders' messages", std::string(where) + ": " + m);
}

// Scans the SQL as the database would tokenise quoting and placeholders.
void check_sql(Backend backend, const Fixture& f, std::string_view sql, std::size_t params,
               std::size_t first, std::string_view where) {
  // MySQL quotes names with backticks, the other two with double quotes. The character that is not
  // the dialect's own may appear only inside quotes, as part of a name.
  const char ident_quote = backend == Backend::MySql ? '`' : '"';
  const char other_quote = backend == Backend::MySql ? '"' : '`';
  const std::string context = std::string(where) + ": " + std::string(sql);
  std::size_t placeholders = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    // Reads a whole quoted piece and turns each doubled quote into one, so "peo""ple" becomes
    // peo"ple and can be compared with the catalog name.
    if (c == ident_quote || c == '\'') {
      std::string text;
      std::size_t j = i + 1;
      for (;; ++j) {
        // This is the only way out of the loop when the closing quote is missing, so the check
        // must not return on failure: the next line reads sql[j].
        fuzz::check(j < sql.size(), "unterminated quote", context);
        if (sql[j] == c) {
          if (j + 1 < sql.size() && sql[j + 1] == c) {
            text.push_back(c);
            ++j;
            continue;
          }
          break;
        }
        text.push_back(sql[j]);
      }
      i = j;
      if (c == '\'') {
        // The one string literal allowed is '$[0]' on MySQL. All other data has to travel as a
        // bound value.
        fuzz::check(backend == Backend::MySql && text == "$[0]", "string literal in SQL", context);
      } else {
        fuzz::check(f.names.contains(text), "identifier not in the catalog",
                    context + " [" + text + "]");
      }
      continue;
    }
    fuzz::check(c != other_quote, "stray quote character", context);
    fuzz::check(c != ';' && c != '\0', "separator or NUL outside quotes", context);
    fuzz::check(!(c == '-' && i + 1 < sql.size() && sql[i + 1] == '-'), "comment outside quotes",
                context);
    fuzz::check(!(c == '/' && i + 1 < sql.size() && sql[i + 1] == '*'), "comment outside quotes",
                context);
    // A "?" carries no number, so its position cannot be checked; the total at the end is the only
    // test.
    if (c == '?') {
      fuzz::check(backend != Backend::Postgres, "? placeholder on PostgreSQL", context);
      ++placeholders;
    } else if (c == '$') {
      fuzz::check(backend == Backend::Postgres, "$ outside quotes", context);
      std::size_t j = i + 1;
      std::size_t n = 0;
      while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9')
        n = n * 10 + static_cast<std::size_t>(sql[j++] - '0');
      fuzz::check(j > i + 1, "$ without a number", context);
      // With first = 3 the placeholders must read $3, $4, $5. A repeated, skipped or swapped
      // number fails here, even if the total is right.
      fuzz::check(n == first + placeholders, "placeholders out of order", context);
      ++placeholders;
      // Steps back to the last digit, because the loop adds one before it reads the next
      // character.
      i = j - 1;
    }
  }
  // Catches both a value that no placeholder uses and a placeholder that has no value.
  fuzz::check(
      placeholders == params, "placeholder count differs from the values",
      context + " [" + std::to_string(placeholders) + " vs " + std::to_string(params) + "]");
}

template <class T>
void check_result(Backend backend, const Fixture& f, const Result<T>& r, std::string_view where) {
  if (!r) {
    check_error(f.table, r.error(), where);
    return;
  }
  // A select result wraps its statement and also lists columns, so the two kinds have different
  // members; if constexpr compiles only the branch that fits T. Both are checked with numbering
  // from 1, as these builders take no first number.
  if constexpr (std::is_same_v<T, db::Statement>) {
    check_sql(backend, f, r->sql, r->params.size(), 1, where);
  } else {
    check_sql(backend, f, r->statement.sql, r->statement.params.size(), 1, where);
    for (const auto& c : r->columns)
      fuzz::check(f.table.column(c) != nullptr, "select column not in the table", c);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto backend = static_cast<Backend>(data[0] % 3);
  // The lowest two bits give 0 to 3, so first is 1 to 4; the next bit asks for returned rows. A
  // byte of 6 means first = 3 with rows returned.
  const std::size_t first = 1 + (data[1] & 3);
  const bool returning = (data[1] & 4) != 0;
  json::ParseOptions po;
  po.max_depth = 24;
  auto parsed =
      json::parse(std::string_view(reinterpret_cast<const char*>(data + 2), size - 2), po);
  // Text that is not JSON, or is nested beyond the limit, is simply skipped: only the builders are
  // under test here.
  if (!parsed) return 0;
  const json::Value& args = *parsed;
  const Fixture& f = fixture(backend);
  const db::Dialect& dialect = db::dialect_of(backend);

  // Stands in when filters is missing or not an object, so filter_clause still runs, with no
  // conditions. It is static because filters may refer to it until the function ends.
  static const json::Object no_filters;
  const json::Value* filters_arg = args.find("filters");
  const json::Object& filters =
      filters_arg != nullptr && filters_arg->is_object() ? *filters_arg->if_object() : no_filters;
  auto where = mcp::filter_clause(dialect, f.table, filters, first);
  if (!where) {
    check_error(f.table, where.error(), "filter_clause");
  } else {
    // The clause is appended to other SQL, so it is either empty or brings its own leading space.
    fuzz::check(where->first.empty() || where->first.starts_with(" WHERE "), "WHERE text",
                where->first);
    check_sql(backend, f, where->first, where->second.size(), first, "filter_clause");
  }

  check_result(backend, f, mcp::build_select(dialect, f.table, mcp::SelectArgs::read(args)),
               "build_select");
  const mcp::UpdateArgs update = mcp::UpdateArgs::read(args);
  // Only a single update is built. When the arguments hold a list of updates instead, this step is
  // left out.
  if (const auto* one = std::get_if<mcp::UpdateEntry>(&update.updates)) {
    check_result(backend, f, mcp::build_update(dialect, f.table, *one), "build_update");
  }
  check_result(backend, f, mcp::build_delete(dialect, f.table, mcp::DeleteArgs::read(args).where),
               "build_delete");

  if (const json::Value* rows = args.find("rows"); rows != nullptr && rows->is_array()) {
    // The pointers refer into the parsed arguments, which live until the function returns.
    // Elements that are not objects are dropped, so the list can be empty even if rows was not;
    // the builder must then answer with one of its messages.
    std::vector<const json::Object*> objects;
    for (const auto& row : *rows->if_array())
      if (const json::Object* o = row.if_object()) objects.push_back(o);
    check_result(backend, f, mcp::build_insert(dialect, f.table, objects, returning),
                 "build_insert");
  }

  // The same value is bound to each column in turn, so each column type of the dialect meets it,
  // including pairs that do not fit, such as an object for an integer column.
  if (const json::Value* value = args.find("value")) {
    for (const auto& column : f.table.columns) {
      // A fresh string for each column: the expression must hold exactly one placeholder, numbered
      // first.
      std::string expr;
      auto bound = dialect.append_bound(expr, first, column, *value);
      if (!bound) {
        check_error(f.table, bound.error(), "append_bound");
        // A value that cannot be bound has no stored form to check, so the rest is skipped for
        // this column.
        continue;
      }
      check_sql(backend, f, expr, 1, first, "append_bound");
      if (backend == Backend::Postgres && !value->is_null())
        fuzz::check(bound->is_string(), "PostgreSQL value not sent as text");
      auto stored = dialect.check_stored(column, *value);
      if (!stored) {
        const std::string& m = stored.error().message;
        // The stored-value check may fail only on SQLite, only for a number, and only with this
        // exact text. The test for a number must come before if_number() is used.
        fuzz::check(backend == Backend::Sqlite && value->is_number() &&
                        m == "integer column " + column.name + " cannot hold the number " +
                                 value->if_number()->text + " exactly",
                    "stored-value check", m);
      }
    }
    // Runs for all three backends, since the function takes only the value and no dialect. It may
    // refuse the value, but only with a known message.
    auto literal = db::postgres::array_literal(*value);
    if (!literal) {
      check_error(f.table, literal.error(), "array_literal");
    } else {
      fuzz::check(literal->starts_with('{') && literal->ends_with('}'), "array literal braces",
                  *literal);
    }
  }

  // select items for the filter keys that are columns of the table
  for (const auto& [name, condition] : filters) {
    const db::ColumnInfo* column = f.table.column(name);
    // Unknown names have no column to select; how they are reported is already checked through
    // filter_clause.
    if (column == nullptr) continue;
    std::string item;
    dialect.append_select_column(item, *column);
    // A select item binds nothing, so it must contain no placeholder. The columns named "?" and
    // "$1" pass only if they are quoted.
    check_sql(backend, f, item, 0, first, "append_select_column");
  }
  return 0;
}
