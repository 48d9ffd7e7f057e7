// The type rules of PostgreSQL and MySQL: which catalog types are selected
// bare, which wire types each may arrive as and how each is read, and how a
// column whose wire type is not its row's (a type changed behind a stale
// catalog) is read: by the wire type alone, as `wire_reads` below says.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/dialect.hpp"
#include "db/mysql/mysql.hpp"
#include "db/postgres/postgres.hpp"
#include "support/columns.hpp"
#include "text/ascii.hpp"

namespace {

using db::Read;
using support::col;

std::string_view name_of(Read read) {
  switch (read) {
    case Read::Json: return "json";
    case Read::Document: return "document";
    case Read::Integer: return "integer";
    case Read::Decimal: return "decimal";
    case Read::Float: return "float";
    case Read::Boolean: return "boolean";
    case Read::Text: return "text";
  }
  return "?";
}

template <class Wire>
using Listed = std::vector<std::pair<Wire, Read>>;

template <class Rule>
auto listed(const Rule& rule) {
  Listed<std::remove_cvref_t<decltype(rule.arrives.begin()->wire)>> out;
  for (const auto& item : rule.arrives) out.emplace_back(item.wire, item.read);
  return out;
}

// The select item of a column of catalog type `type` is the bare name.
bool selected_bare(db::Backend backend, const db::ColumnInfo& column) {
  std::string out;
  db::dialect_of(backend).append_select_column(out, column);
  return out == db::quote_ident(backend, column.name);
}

// ---- PostgreSQL: rows keyed by the pg_catalog name, wires are type OIDs.

// What the server reports for the bare types, and how each text reads; every
// other OID arrives as text.
Read pg_wire_read(db::postgres::TypeOid oid) {
  static const std::map<db::postgres::TypeOid, Read> reads = {
      {16, Read::Boolean}, {20, Read::Integer}, {21, Read::Integer},   {23, Read::Integer},
      {700, Read::Float},  {701, Read::Float},  {1700, Read::Decimal}, {3802, Read::Document},
  };
  auto it = reads.find(oid);
  return it == reads.end() ? Read::Text : it->second;
}

TEST(type_rules, postgres_rows_by_catalog_type) {
  using db::postgres::TypeOid;
  struct Case {
    std::string_view type;
    Listed<TypeOid> arrives;  // empty: wrapped in to_jsonb
  };
  const Case cases[] = {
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
      // Wrapped: types whose text is not their JSON, arrays, other schemas,
      // names without their schema or in another case.
      {"pg_catalog.json", {}},
      {"pg_catalog.date", {}},
      {"pg_catalog.timestamptz", {}},
      {"pg_catalog.interval", {}},
      {"pg_catalog._int4", {}},
      {"pg_catalog.bytea", {}},
      {"public.int4", {}},
      {"int4", {}},
      {"pg_catalog.INT4", {}},
      {"", {}},
  };
  std::set<std::string_view> expected_bare;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.type);
    const db::ColumnInfo column = col("c", "x", std::string(tc.type));
    const auto* rule = db::postgres::rule_of(&column);
    if (tc.arrives.empty()) {
      EXPECT_EQ(rule, nullptr);
    } else {
      expected_bare.insert(tc.type);
      ASSERT_NE(rule, nullptr);
      EXPECT_EQ(listed(*rule), tc.arrives);
    }
    EXPECT_EQ(selected_bare(db::Backend::Postgres, column), !tc.arrives.empty());
  }
  // No row of the table goes untested.
  for (const auto& rule : db::postgres::type_rules().rows()) {
    EXPECT_TRUE(expected_bare.contains(rule.type)) << "untested row " << rule.type;
  }
  EXPECT_EQ(db::postgres::rule_of(nullptr), nullptr);
}

TEST(type_rules, postgres_wire_check) {
  using db::postgres::TypeOid;
  // Every listed OID and some that no row lists: date, timestamptz, json,
  // int4[], an OID of a user type, and none at all.
  std::set<TypeOid> probes = {1082, 1184, 114, 1007, 16385, 0};
  for (const auto& rule : db::postgres::type_rules().rows()) {
    for (const auto& item : rule.arrives) probes.insert(item.wire);
  }
  for (const auto& rule : db::postgres::type_rules().rows()) {
    SCOPED_TRACE(rule.type);
    for (TypeOid oid : probes) {
      SCOPED_TRACE(oid);
      // A listed OID reads as listed, and as the OID alone reads: the column
      // of a stale catalog reads as a fresh catalog's column of its new type.
      EXPECT_EQ(name_of(db::postgres::read_as(&rule, oid)), name_of(pg_wire_read(oid)));
      EXPECT_EQ(db::postgres::type_rules().arrived_as(oid), pg_wire_read(oid));
    }
  }
  // A wrapped column is the wrapper's JSON, whatever the server reports.
  for (TypeOid oid : probes) {
    EXPECT_EQ(db::postgres::read_as(nullptr, oid), Read::Json) << oid;
  }
}

// ---- MySQL and MariaDB: rows keyed by the data type, case folded; wires
// are the field type, or JSON format.

using db::mysql::Arrival;

Read mysql_wire_read(const Arrival& arrival) {
  if (arrival.json) return Read::Document;
  switch (arrival.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG: return Read::Integer;
    case MYSQL_TYPE_NEWDECIMAL:
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_FLOAT: return Read::Decimal;
    default: return Read::Text;
  }
}

TEST(type_rules, mysql_rows_by_catalog_type) {
  using db::mysql::Wrap;
  struct Case {
    std::string_view type;
    Listed<Arrival> arrives;  // empty: wrapped in JSON_ARRAY, as `wrap` says
    Wrap wrap = Wrap::Plain;
    bool in_table = true;
  };
  const Arrival json_document{MYSQL_TYPE_BLOB, true};
  const Case cases[] = {
      {"tinyint", {{{MYSQL_TYPE_TINY}, Read::Integer}}},
      {"smallint", {{{MYSQL_TYPE_SHORT}, Read::Integer}}},
      {"mediumint", {{{MYSQL_TYPE_INT24}, Read::Integer}}},
      {"int", {{{MYSQL_TYPE_LONG}, Read::Integer}}},
      {"bigint", {{{MYSQL_TYPE_LONGLONG}, Read::Integer}}},
      {"decimal",
       {{{MYSQL_TYPE_NEWDECIMAL}, Read::Decimal}, {{MYSQL_TYPE_DECIMAL}, Read::Decimal}}},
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
      // Any case of a name is that name; a name with more to it is no row.
      {"BIGINT", {{{MYSQL_TYPE_LONGLONG}, Read::Integer}}},
      {"LongText", {{{MYSQL_TYPE_BLOB}, Read::Text}, {json_document, Read::Document}}},
      {"LONGBLOB", {}, Wrap::Base64},
      {"json", {}, Wrap::Plain, false},
      {"date", {}, Wrap::Plain, false},
      {"year", {}, Wrap::Plain, false},
      {"set", {}, Wrap::Plain, false},
      {"blob(10)", {}, Wrap::Plain, false},
      {"int ", {}, Wrap::Plain, false},
      {"", {}, Wrap::Plain, false},
  };
  std::set<std::string> expected_rows;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.type);
    const db::ColumnInfo column = col("c", std::string(tc.type));
    const auto* rule = db::mysql::rule_of(&column);
    if (!tc.in_table) {
      EXPECT_EQ(rule, nullptr);
    } else {
      ASSERT_NE(rule, nullptr);
      expected_rows.insert(text::ascii_lower(tc.type));
      EXPECT_EQ(rule->bare(), !tc.arrives.empty());
      EXPECT_EQ(listed(*rule), tc.arrives);
      EXPECT_EQ(static_cast<int>(rule->wrap), static_cast<int>(tc.wrap));
    }
    EXPECT_EQ(selected_bare(db::Backend::MySql, column), !tc.arrives.empty());
  }
  for (const auto& rule : db::mysql::type_rules().rows()) {
    EXPECT_TRUE(expected_rows.contains(std::string(rule.type))) << "untested row " << rule.type;
  }
  EXPECT_EQ(db::mysql::rule_of(nullptr), nullptr);
}

TEST(type_rules, mysql_wire_check) {
  // Every listed arrival, and others no row lists: dates, YEAR, BIT, the
  // JSON type as MySQL reports it (no format in its metadata), JSON format
  // on another field type, and no metadata at all.
  std::vector<Arrival> probes = {
      {MYSQL_TYPE_DATE},       {MYSQL_TYPE_DATETIME}, {MYSQL_TYPE_YEAR},
      {MYSQL_TYPE_BIT},        {MYSQL_TYPE_JSON},     {MYSQL_TYPE_VAR_STRING, true},
      {MYSQL_TYPE_LONG, true}, {MYSQL_TYPE_NULL},     {MYSQL_TYPE_LONG_BLOB},
  };
  for (const auto& rule : db::mysql::type_rules().rows()) {
    for (const auto& item : rule.arrives) probes.push_back(item.wire);
  }
  for (const auto& rule : db::mysql::type_rules().rows()) {
    SCOPED_TRACE(rule.type);
    for (const Arrival& arrival : probes) {
      SCOPED_TRACE(testing::Message() << "type " << arrival.type << " json " << arrival.json);
      const Read expected = rule.bare() ? mysql_wire_read(arrival) : Read::Json;
      EXPECT_EQ(name_of(db::mysql::read_as(&rule, arrival)), name_of(expected));
      EXPECT_EQ(db::mysql::type_rules().arrived_as(arrival), mysql_wire_read(arrival));
    }
  }
  for (const Arrival& arrival : probes) {
    EXPECT_EQ(db::mysql::read_as(nullptr, arrival), Read::Json) << arrival.type;
  }
}

// JSON format makes one wire type of every field type; without it, the
// field type alone tells wires apart.
TEST(type_rules, mysql_arrivals_compare) {
  EXPECT_EQ((Arrival{MYSQL_TYPE_BLOB, true}), (Arrival{MYSQL_TYPE_VAR_STRING, true}));
  EXPECT_NE((Arrival{MYSQL_TYPE_BLOB, true}), (Arrival{MYSQL_TYPE_BLOB, false}));
  EXPECT_NE((Arrival{MYSQL_TYPE_BLOB}), (Arrival{MYSQL_TYPE_STRING}));
  EXPECT_EQ((Arrival{MYSQL_TYPE_LONG}), (Arrival{MYSQL_TYPE_LONG}));
}

}  // namespace
