#include "db/dialect.hpp"

#include <cstdint>

#include "db/sqlite_column.hpp"
#include "text/ascii.hpp"
#include "text/number.hpp"

namespace db {

void Dialect::append_ident(std::string& out, std::string_view ident) const {
  const char quote = words_.quote;
  out.push_back(quote);
  // Names almost never hold the quote character: copy them whole then.
  if (ident.find(quote) == std::string_view::npos) {
    out += ident;
  } else {
    for (char c : ident) {
      if (c == quote) out.push_back(quote);
      out.push_back(c);
    }
  }
  out.push_back(quote);
}

std::string Dialect::quote(std::string_view ident) const {
  std::string out;
  out.reserve(ident.size() + 2);
  append_ident(out, ident);
  return out;
}

void Dialect::append_table(std::string& out, const TableInfo& table) const {
  append_ident(out, table.schema);
  out.push_back('.');
  append_ident(out, table.name);
}

std::string Dialect::qualified(const TableInfo& table) const {
  std::string out;
  out.reserve(table.schema.size() + table.name.size() + 5);
  append_table(out, table);
  return out;
}

void Dialect::append_placeholder(std::string& out, std::size_t) const { out.push_back('?'); }

Result<json::Value> Dialect::append_bound(std::string& out, std::size_t number, const ColumnInfo&,
                                          const json::Value& value) const {
  append_placeholder(out, number);
  return value;
}

Result<void> Dialect::check_stored(const ColumnInfo&, const json::Value&) const { return {}; }

// A bare name would resolve to the select-list item of the same name, which
// is the column converted for the row decoder: JSON text on MySQL (MariaDB
// sorts it as text: 1, 10, 2), jsonb on PostgreSQL (intervals, inet and
// arrays sort wrongly), a CAST on SQLite (integers in an untyped or DATETIME
// column sort as text). So the item names the column through its table.
void Dialect::append_order_item(std::string& out, const TableInfo& table,
                                const ColumnInfo& column) const {
  append_table(out, table);
  out.push_back('.');
  append_ident(out, column.name);
}

void Dialect::append_like(std::string& out, std::string_view column, std::size_t number) const {
  out += "CAST(";
  append_ident(out, column);
  out += " AS ";
  out += words_.like_text_type;
  out += ") LIKE ";
  append_placeholder(out, number);
}

namespace {

// ---------------------------------------------------------------- SQLite

// A column of INTEGER affinity turns a REAL into an integer only when that
// loses nothing, and keeps any other REAL as it is; its value then reads back
// as a different number. So a number bound for such a column must be an
// integer of the 64-bit range whose double form (the binding of a number
// written with a fraction or an exponent) is that integer exactly.
bool integer_holds(const json::Number& n) {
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

class SqliteDialect final : public Dialect {
 public:
  SqliteDialect() noexcept : Dialect({'"', "TEXT", "", " RETURNING *"}) {}

  // The column's rule is read only for numbers: other values pass as they
  // are, and a BOOLEAN column reads any number as true or false.
  Result<void> check_stored(const ColumnInfo& column, const json::Value& value) const override {
    const json::Number* n = value.if_number();
    if (n == nullptr || !sqlite::column_rule(column.data_type).integer() || integer_holds(*n)) {
      return {};
    }
    return fail("integer column " + column.name + " cannot hold the number " + n->text +
                " exactly");
  }

  // The CAST gives the value the storage class the decoder reads for the
  // column's declared type (sqlite_column.hpp holds that one rule).
  Result<void> append_select_item(std::string& out, const TableInfo& table,
                                  std::string_view column) const override {
    const ColumnInfo* info = table.column(column);
    if (info == nullptr) return fail("unknown selected column");
    append_select_column(out, *info);
    return {};
  }

  void append_select_column(std::string& out, const ColumnInfo& column) const override {
    out += "CAST(";
    append_ident(out, column.name);
    out += " AS ";
    out += sqlite::column_rule(column.data_type).cast_word();
    out += ") AS ";
    append_ident(out, column.name);
  }
};

// ------------------------------------------------------------ PostgreSQL

class PostgresDialect final : public Dialect {
 public:
  PostgresDialect() noexcept
      : Dialect({'"', "TEXT", " AS inserted", " RETURNING to_jsonb(inserted) AS __row"}) {}

  void append_placeholder(std::string& out, std::size_t number) const override {
    out.push_back('$');
    text::append_number(out, number);
  }

  Result<json::Value> append_bound(std::string& out, std::size_t number, const ColumnInfo& column,
                                   const json::Value& value) const override {
    auto bound = text_value(column, value);
    if (!bound) return bound;
    append_placeholder(out, number);
    out += "::text::";
    append_type(out, column.native_type);
    return bound;
  }

  Result<void> append_select_item(std::string& out, const TableInfo&,
                                  std::string_view column) const override {
    append_item(out, column);
    return {};
  }

  void append_select_column(std::string& out, const ColumnInfo& column) const override {
    append_item(out, column.name);
  }

  // Sorting by the column itself fails for these types, so they sort by
  // their to_jsonb form, as the select list gives it.
  void append_order_item(std::string& out, const TableInfo& table,
                         const ColumnInfo& column) const override {
    if (!unordered(column)) return Dialect::append_order_item(out, table, column);
    out += "to_jsonb(";
    Dialect::append_order_item(out, table, column);
    out.push_back(')');
  }

 private:
  // Every non-null value goes as text and the SQL casts it to the column's
  // type, so the server parses it with the column's own input rules (numbers
  // keep every digit, json keeps its JSON quotes).
  static Result<json::Value> text_value(const ColumnInfo& column, const json::Value& value) {
    if (value.is_null()) return json::Value(nullptr);
    if (column.data_type == "json" || column.data_type == "jsonb") {
      return json::Value(json::write(value));
    }
    if (column.data_type == "ARRAY") {
      auto literal = postgres::array_literal(value);
      if (!literal) return fail(std::move(literal.error()));
      return json::Value(std::move(*literal));
    }
    if (const std::string* s = value.if_string()) return json::Value(*s);
    return json::Value(json::write(value));
  }

  // The column's type as a cast target: native_type is "schema.name", split
  // at the first dot only, so a dot inside the type's own name stays in it.
  void append_type(std::string& out, std::string_view native_type) const {
    const auto dot = native_type.find('.');
    if (dot == std::string_view::npos) return append_ident(out, native_type);
    append_ident(out, native_type.substr(0, dot));
    out.push_back('.');
    append_ident(out, native_type.substr(dot + 1));
  }

  void append_item(std::string& out, std::string_view column) const {
    out += "to_jsonb(";
    append_ident(out, column);
    out += ") AS ";
    append_ident(out, column);
  }

  // Types without a default ordering, and arrays of them.
  static bool unordered(const ColumnInfo& column) {
    std::string_view type = column.native_type;
    if (auto dot = type.find('.'); dot != std::string_view::npos) type = type.substr(dot + 1);
    if (type.starts_with('_')) type.remove_prefix(1);  // the array type of the same element
    for (std::string_view t :
         {"json", "xml", "point", "line", "lseg", "box", "path", "polygon", "circle"}) {
      if (type == t) return true;
    }
    return false;
  }
};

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

// ----------------------------------------------------------------- MySQL

// How a value goes into JSON_ARRAY: those it cannot carry as they are
// become Base64 text (bytes), GeoJSON (spatial values) or an unsigned number
// (bit fields).
enum class Inner { Plain, Unsigned, Base64, GeoJson };

Inner inner_of(std::string_view data_type) {
  const std::string t = text::ascii_lower(data_type);
  if (t == "bit") return Inner::Unsigned;
  if (t == "binary" || t == "varbinary" || t == "blob" || t == "tinyblob" || t == "mediumblob" ||
      t == "longblob") {
    return Inner::Base64;
  }
  if (t == "geometry" || t == "point" || t == "linestring" || t == "polygon" || t == "multipoint" ||
      t == "multilinestring" || t == "multipolygon" || t == "geometrycollection") {
    return Inner::GeoJson;
  }
  return Inner::Plain;
}

class MySqlDialect final : public Dialect {
 public:
  MySqlDialect() noexcept : Dialect({'`', "CHAR", "", ""}) {}

  // JSON_ARRAY turns the value into JSON with the server's own rules, and
  // '$[0]' takes it out again as one JSON value the decoder parses.
  Result<void> append_select_item(std::string& out, const TableInfo& table,
                                  std::string_view column) const override {
    const ColumnInfo* info = table.column(column);
    if (info == nullptr) return fail("unknown selected column");
    append_select_column(out, *info);
    return {};
  }

  void append_select_column(std::string& out, const ColumnInfo& info) const override {
    const std::string_view column = info.name;
    out += "JSON_EXTRACT(JSON_ARRAY(";
    switch (inner_of(info.data_type)) {
      case Inner::Plain: append_ident(out, column); break;
      case Inner::Unsigned:
        out += "CAST(";
        append_ident(out, column);
        out += " AS UNSIGNED)";
        break;
      case Inner::Base64:
        out += "TO_BASE64(";
        append_ident(out, column);
        out.push_back(')');
        break;
      case Inner::GeoJson:
        out += "ST_AsGeoJSON(";
        append_ident(out, column);
        out.push_back(')');
        break;
    }
    out += "), '$[0]') AS ";
    append_ident(out, column);
  }
};

}  // namespace

const Dialect& dialect_of(Backend backend) noexcept {
  static const SqliteDialect sqlite;
  static const PostgresDialect postgres;
  static const MySqlDialect mysql;
  switch (backend) {
    case Backend::Sqlite: return sqlite;
    case Backend::Postgres: return postgres;
    case Backend::MySql: return mysql;
  }
  return sqlite;
}

namespace postgres {

Result<std::string> array_literal(const json::Value& value) {
  const json::Array* items = value.if_array();
  if (items == nullptr) return fail("PostgreSQL array column requires a JSON array");
  std::string out;
  append_array_literal(out, *items);
  return out;
}

}  // namespace postgres

}  // namespace db
