// How SQL is written for MySQL and MariaDB: the dialect of db/dialect.hpp.

#include <string>
#include <string_view>
#include <utility>

#include "db/dialect.hpp"
#include "db/mysql/mysql.hpp"

namespace db::mysql {

namespace {

class MySqlDialect final : public Dialect {
 public:
  MySqlDialect() noexcept : Dialect({'`', "CHAR", "", ""}) {}

  // JSON_ARRAY turns the value into JSON with the server's own rules, and
  // '$[0]' takes it out again as one JSON value the decoder parses.
  void append_select_column(std::string& out, const ColumnInfo& info) const override {
    const std::string_view column = info.name;
    const ReadRule* rule = rule_of(&info);
    if (rule != nullptr && rule->bare()) return append_ident(out, column);
    out += "JSON_EXTRACT(JSON_ARRAY(";
    switch (rule != nullptr ? rule->wrap : Wrap::Plain) {
      case Wrap::Plain: append_ident(out, column); break;
      case Wrap::Unsigned:
        out += "CAST(";
        append_ident(out, column);
        out += " AS UNSIGNED)";
        break;
      case Wrap::Base64:
        out += "TO_BASE64(";
        append_ident(out, column);
        out.push_back(')');
        break;
      case Wrap::GeoJson:
        out += "ST_AsGeoJSON(";
        append_ident(out, column);
        out.push_back(')');
        break;
    }
    out += "), '$[0]') AS ";
    append_ident(out, column);
  }
};

// JSON_ARRAY keeps the digits and text of the types read from their own
// text as the server writes them; a JSON column's text is its document.
// MariaDB's JSON columns are LONGTEXT too, and JSON_ARRAY embeds their
// documents rather than quoting them: the catalog cannot tell them apart,
// but the server marks them in each result's metadata.
constexpr Arrival json_document{MYSQL_TYPE_BLOB, true};

constexpr ReadRule rule_rows[] = {
    {"tinyint", {{{MYSQL_TYPE_TINY}, Read::Integer}}},
    {"smallint", {{{MYSQL_TYPE_SHORT}, Read::Integer}}},
    {"mediumint", {{{MYSQL_TYPE_INT24}, Read::Integer}}},
    {"int", {{{MYSQL_TYPE_LONG}, Read::Integer}}},
    {"bigint", {{{MYSQL_TYPE_LONGLONG}, Read::Integer}}},
    {"decimal", {{{MYSQL_TYPE_NEWDECIMAL}, Read::Decimal}, {{MYSQL_TYPE_DECIMAL}, Read::Decimal}}},
    {"double", {{{MYSQL_TYPE_DOUBLE}, Read::Decimal}}},
    {"float", {{{MYSQL_TYPE_FLOAT}, Read::Decimal}}},
    {"char", {{{MYSQL_TYPE_STRING}, Read::Text}}},
    {"varchar", {{{MYSQL_TYPE_VAR_STRING}, Read::Text}}},
    {"tinytext", {{{MYSQL_TYPE_BLOB}, Read::Text}}},
    {"text", {{{MYSQL_TYPE_BLOB}, Read::Text}}},
    {"mediumtext", {{{MYSQL_TYPE_BLOB}, Read::Text}}},
    {"longtext", {{{MYSQL_TYPE_BLOB}, Read::Text}, {json_document, Read::Document}}},
    {"enum", {{{MYSQL_TYPE_STRING}, Read::Text}}},
    {"bit", {}, Wrap::Unsigned},
    {"binary", {}, Wrap::Base64},
    {"varbinary", {}, Wrap::Base64},
    {"blob", {}, Wrap::Base64},
    {"tinyblob", {}, Wrap::Base64},
    {"mediumblob", {}, Wrap::Base64},
    {"longblob", {}, Wrap::Base64},
    {"geometry", {}, Wrap::GeoJson},
    {"point", {}, Wrap::GeoJson},
    {"linestring", {}, Wrap::GeoJson},
    {"polygon", {}, Wrap::GeoJson},
    {"multipoint", {}, Wrap::GeoJson},
    {"multilinestring", {}, Wrap::GeoJson},
    {"multipolygon", {}, Wrap::GeoJson},
    {"geometrycollection", {}, Wrap::GeoJson},
};

constexpr ReadRules rules{rule_rows, ReadRules::Names::CaseBlind};

}  // namespace

const ReadRules& type_rules() noexcept { return rules; }

const ReadRule* rule_of(const ColumnInfo* column) noexcept {
  return column == nullptr ? nullptr : rules.find(column->data_type);
}

Read read_as(const ReadRule* rule, const Arrival& arrival) noexcept {
  return rules.read(rule, arrival);
}

const Dialect& dialect() noexcept {
  static const MySqlDialect rules;
  return rules;
}

}  // namespace db::mysql
