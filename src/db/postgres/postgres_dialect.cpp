// How SQL is written for PostgreSQL: the dialect of db/dialect.hpp.

#include <string>
#include <string_view>
#include <utility>

#include "db/dialect.hpp"
#include "db/postgres/postgres.hpp"
#include "text/number.hpp"

namespace db::postgres {

namespace {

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

  void append_select_column(std::string& out, const ColumnInfo& column) const override {
    const ReadRule* rule = rule_of(&column);
    if (rule != nullptr && rule->bare()) return append_ident(out, column.name);
    out += "to_jsonb(";
    append_ident(out, column.name);
    out += ") AS ";
    append_ident(out, column.name);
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

// The types read from their own text, by their name in the catalog (the base
// type of a domain), and the type OIDs the server reports them as. to_jsonb
// gives these types' output text: a number when it reads as one (numeric's
// own digits), NaN and the infinities as strings, the text types as strings
// (bpchar with its padding), jsonb itself unchanged. Every other type keeps
// the to_jsonb wrapper.
// clang-format off
constexpr ReadRule rule_rows[] = {
    {"pg_catalog.int2", {{21, Read::Integer}}},
    {"pg_catalog.int4", {{23, Read::Integer}}},
    {"pg_catalog.int8", {{20, Read::Integer}}},
    {"pg_catalog.numeric", {{1700, Read::Decimal}}},
    {"pg_catalog.float4", {{700, Read::Float}}},
    {"pg_catalog.float8", {{701, Read::Float}}},
    {"pg_catalog.bool", {{16, Read::Boolean}}},
    {"pg_catalog.text", {{25, Read::Text}}},
    {"pg_catalog.varchar", {{1043, Read::Text}}},
    {"pg_catalog.bpchar", {{1042, Read::Text}}},
    {"pg_catalog.name", {{19, Read::Text}}},
    {"pg_catalog.uuid", {{2950, Read::Text}}},
    {"pg_catalog.jsonb", {{3802, Read::Document}}},
};
// clang-format on

constexpr ReadRules rules{rule_rows, ReadRules::Names::Exact};

}  // namespace

const ReadRules& type_rules() noexcept { return rules; }

const ReadRule* rule_of(const ColumnInfo* column) noexcept {
  return column == nullptr ? nullptr : rules.find(column->native_type);
}

Read read_as(const ReadRule* rule, TypeOid type) noexcept { return rules.read(rule, type); }

Result<std::string> array_literal(const json::Value& value) {
  const json::Array* items = value.if_array();
  if (items == nullptr) return fail("PostgreSQL array column requires a JSON array");
  std::string out;
  append_array_literal(out, *items);
  return out;
}

const Dialect& dialect() noexcept {
  static const PostgresDialect rules;
  return rules;
}

}  // namespace db::postgres
