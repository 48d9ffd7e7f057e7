// How SQL is written for MySQL and MariaDB: the dialect of db/dialect.hpp.

#include <string>
#include <string_view>
#include <utility>

#include "db/dialect.hpp"
#include "db/mysql/mysql.hpp"
#include "text/ascii.hpp"

namespace db::mysql {

namespace {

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
  void append_select_column(std::string& out, const ColumnInfo& info) const override {
    const std::string_view column = info.name;
    if (selected_bare(read_of(&info))) return append_ident(out, column);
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

Read read_of(const ColumnInfo* column) noexcept {
  if (column == nullptr) return Read::Json;
  // JSON_ARRAY keeps these values' digits and text as the server writes
  // them. MariaDB's JSON columns are LONGTEXT too, and JSON_ARRAY embeds
  // their documents rather than quoting them: the catalog cannot tell them
  // apart, but the server marks them in each result's metadata, and the
  // reader takes such a column's text as its document (arrived_as).
  static constexpr std::pair<std::string_view, Read> reads[] = {
      {"tinyint", Read::Integer}, {"smallint", Read::Integer}, {"mediumint", Read::Integer},
      {"int", Read::Integer},     {"bigint", Read::Integer},   {"decimal", Read::Decimal},
      {"double", Read::Decimal},  {"float", Read::Decimal},    {"char", Read::Text},
      {"varchar", Read::Text},    {"tinytext", Read::Text},    {"text", Read::Text},
      {"mediumtext", Read::Text}, {"longtext", Read::Text},    {"enum", Read::Text},
  };
  for (const auto& [type, read] : reads) {
    if (text::iequals(column->data_type, type)) return read;
  }
  return Read::Json;
}

const Dialect& dialect() noexcept {
  static const MySqlDialect rules;
  return rules;
}

}  // namespace db::mysql
