#include "db/dialect.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "db/postgres/postgres.hpp"
#include "support/columns.hpp"
#include "support/json_text.hpp"

namespace {

using db::Backend;
using support::col;
using support::J;

std::string_view name_of(Backend backend) {
  switch (backend) {
    case Backend::Sqlite: return "sqlite";
    case Backend::Postgres: return "postgres";
    case Backend::MySql: return "mysql";
  }
  return "?";
}

// What append_select_column writes for `column` of `table`.
std::string select_item(Backend backend, const db::TableInfo& table, std::string_view column) {
  const db::ColumnInfo* info = table.column(column);
  if (info == nullptr) {
    ADD_FAILURE() << "no column " << column;
    return {};
  }
  std::string out;
  db::dialect_of(backend).append_select_column(out, *info);
  return out;
}

TEST(dialect, quote) {
  struct Case {
    std::string_view name;
    Backend backend;
    std::string_view input, expected;
  };
  const Case cases[] = {
      {"sqlite_plain", Backend::Sqlite, "users", R"("users")"},
      {"postgres_plain", Backend::Postgres, "users", R"("users")"},
      {"mysql_plain", Backend::MySql, "users", "`users`"},
      {"double_quote_doubled", Backend::Sqlite, R"(a"b)", R"("a""b")"},
      {"double_quote_doubled_pg", Backend::Postgres, R"(a"b)", R"("a""b")"},
      {"backtick_doubled", Backend::MySql, "a`b", "`a``b`"},
      {"backtick_kept_on_postgres", Backend::Postgres, "a`b", R"("a`b")"},
      {"double_quote_kept_on_mysql", Backend::MySql, R"(a"b)", "`a\"b`"},
      {"not_idempotent", Backend::Sqlite, R"("x")", R"("""x""")"},
      {"dot_is_ordinary", Backend::Postgres, "public.users", R"("public.users")"},
      {"case_kept", Backend::MySql, "MixedCase", "`MixedCase`"},
      {"empty", Backend::Sqlite, "", R"("")"},
      {"empty_mysql", Backend::MySql, "", "``"},
      {"only_quotes", Backend::MySql, "``", "``````"},
      {"quote_first", Backend::Sqlite, R"("ab)", R"("""ab")"},
      {"quote_last", Backend::MySql, "ab`", "`ab```"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(db::quote_ident(tc.backend, tc.input), tc.expected);
    std::string appended = "x";
    db::dialect_of(tc.backend).append_ident(appended, tc.input);
    EXPECT_EQ(appended, "x" + std::string(tc.expected));
  }
}

TEST(dialect, qualified_quotes_both_parts) {
  const db::TableInfo t{R"(s"x)", "t`y.z", {}};
  EXPECT_EQ(db::dialect_of(Backend::Sqlite).qualified(t), R"("s""x"."t`y.z")");
  EXPECT_EQ(db::dialect_of(Backend::Postgres).qualified(t), R"("s""x"."t`y.z")");
  EXPECT_EQ(db::dialect_of(Backend::MySql).qualified(t), R"(`s"x`.`t``y.z`)");
}

TEST(dialect, placeholders_and_like) {
  struct Case {
    Backend backend;
    std::string_view placeholder_7, like_12;
  };
  const Case cases[] = {
      {Backend::Sqlite, "?", R"(CAST("c""d" AS TEXT) LIKE ?)"},
      {Backend::Postgres, "$7", R"(CAST("c""d" AS TEXT) LIKE $12)"},
      {Backend::MySql, "?", "CAST(`c\"d` AS CHAR) LIKE ?"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(name_of(tc.backend));
    const db::Dialect& d = db::dialect_of(tc.backend);
    std::string placeholder;
    d.append_placeholder(placeholder, 7);
    EXPECT_EQ(placeholder, tc.placeholder_7);
    std::string like;
    d.append_like(like, R"(c"d)", 12);
    EXPECT_EQ(like, tc.like_12);
  }
}

TEST(dialect, insert_words) {
  struct Case {
    Backend backend;
    std::string_view alias, returning;
  };
  const Case cases[] = {
      {Backend::Sqlite, "", " RETURNING *"},
      {Backend::Postgres, " AS inserted", " RETURNING to_jsonb(inserted) AS __row"},
      {Backend::MySql, "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(name_of(tc.backend));
    EXPECT_EQ(db::dialect_of(tc.backend).insert_alias(), tc.alias);
    EXPECT_EQ(db::dialect_of(tc.backend).insert_returning(), tc.returning);
  }
}

TEST(dialect, postgres_cast_target) {
  struct Case {
    std::string_view name, native_type, expr;
  };
  const Case cases[] = {
      {"schema_and_name", "pg_catalog.int4", R"($4::text::"pg_catalog"."int4")"},
      {"no_dot", "int4", R"($4::text::"int4")"},
      {"split_at_first_dot_only", "my.schema.type", R"($4::text::"my"."schema.type")"},
      {"quotes_doubled", R"(we"ird.ty"pe)", R"($4::text::"we""ird"."ty""pe")"},
      {"empty", "", R"($4::text::"")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    db::ColumnInfo c = col("c", "USER-DEFINED");
    c.native_type = tc.native_type;
    std::string expr;
    auto r = db::dialect_of(Backend::Postgres).append_bound(expr, 4, c, J("12"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(expr, tc.expr);
    EXPECT_EQ(*r, json::Value("12"));
  }
}

TEST(dialect, bound_values) {
  struct Case {
    std::string_view name;
    Backend backend;
    std::string_view data_type, value, expr, bound;
  };
  const Case cases[] = {
      {"sqlite_unchanged", Backend::Sqlite, "TEXT", R"({"b":1,"a":[2]})", "?",
       R"({"a":[2],"b":1})"},
      {"mysql_unchanged", Backend::MySql, "int", "12.50", "?", "12.50"},
      {"mysql_ignores_number", Backend::MySql, "int", "1", "?", "1"},
      {"pg_null", Backend::Postgres, "jsonb", "null", R"($9::text::"t")", "null"},
      {"pg_string_plain", Backend::Postgres, "text", R"("it's")", R"($9::text::"t")", R"("it's")"},
      {"pg_number_digits", Backend::Postgres, "numeric", "123.4500", R"($9::text::"t")",
       R"("123.4500")"},
      {"pg_object_compact", Backend::Postgres, "text", R"({ "b" : 1, "a" : 2 })",
       R"($9::text::"t")", R"("{\"a\":2,\"b\":1}")"},
      {"pg_jsonb_number", Backend::Postgres, "jsonb", "5", R"($9::text::"t")", R"("5")"},
      {"pg_json_string", Backend::Postgres, "json", R"("x")", R"($9::text::"t")", R"("\"x\"")"},
      {"pg_array_column", Backend::Postgres, "ARRAY", "[1,[2,null]]", R"($9::text::"t")",
       R"("{1,{2,NULL}}")"},
      {"pg_array_typed_lowercase_is_not_array", Backend::Postgres, "array", "[1]",
       R"($9::text::"t")", R"("[1]")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string expr;
    auto r = db::dialect_of(tc.backend)
                 .append_bound(expr, 9, col("c", std::string(tc.data_type), "t"), J(tc.value));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(expr, tc.expr);
    EXPECT_EQ(*r, J(tc.bound));
  }
  std::string expr;
  auto r = db::dialect_of(Backend::Postgres)
               .append_bound(expr, 1, col("c", "ARRAY", "pg_catalog._text"), J(R"("a")"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "PostgreSQL array column requires a JSON array");
}

TEST(dialect, postgres_array_literal) {
  struct Case {
    std::string_view name, input, literal;
  };
  const Case cases[] = {
      {"empty", "[]", "{}"},
      {"mixed", R"([null, true, 2, {"k": "v"}, ["x"]])", R"({NULL,true,2,{"k":"v"},{"x"}})"},
      {"escaped_strings", R"(["a\"b", "c\\d"])", R"({"a\"b","c\\d"})"},
      {"backslash_then_quote", R"(["\\\""])", R"({"\\\""})"},
      {"braces_and_commas_inside_strings", R"(["{a,b}", ""])", R"({"{a,b}",""})"},
      {"nested_empty", "[[], [[1]]]", "{{},{{1}}}"},
      {"number_text_kept", "[1.50, -0, 2e3]", "{1.50,-0,2e3}"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = db::postgres::array_literal(J(tc.input));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, tc.literal);
  }
  for (std::string_view bad : {"\"a\"", "{}", "null", "1"}) {
    SCOPED_TRACE(bad);
    auto r = db::postgres::array_literal(J(bad));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "PostgreSQL array column requires a JSON array");
  }
}

// Only SQLite judges a value before it is stored; the servers refuse what
// their columns cannot take themselves.
TEST(dialect, check_stored) {
  struct Case {
    std::string_view name;
    Backend backend;
    std::string_view data_type, value;
    bool accepted;
  };
  const Case cases[] = {
      {"sqlite_integer_fraction", Backend::Sqlite, "INTEGER", "0.5", false},
      {"sqlite_bigint_beyond_64_bits", Backend::Sqlite, "BIGINT", "9223372036854775808", false},
      {"sqlite_integer_exponent", Backend::Sqlite, "int", "1e2", true},
      {"sqlite_integer_string", Backend::Sqlite, "INTEGER", R"("0.5")", true},
      {"sqlite_integer_null", Backend::Sqlite, "INTEGER", "null", true},
      {"sqlite_boolean_takes_any_number", Backend::Sqlite, "BOOLEAN", "0.5", true},
      {"sqlite_real", Backend::Sqlite, "REAL", "0.5", true},
      {"sqlite_untyped", Backend::Sqlite, "", "0.5", true},
      {"sqlite_text", Backend::Sqlite, "TEXT", "1e400", true},
      {"postgres_integer", Backend::Postgres, "integer", "0.5", true},
      {"mysql_int", Backend::MySql, "int", "0.5", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r =
        db::dialect_of(tc.backend).check_stored(col("n", std::string(tc.data_type)), J(tc.value));
    EXPECT_EQ(r.has_value(), tc.accepted);
    if (!r) {
      EXPECT_EQ(r.error().message,
                "integer column n cannot hold the number " + std::string(tc.value) + " exactly");
    }
  }
}

TEST(dialect, sqlite_select_type_words) {
  struct Case {
    std::string_view declared, word;
  };
  const Case cases[] = {
      {"INTEGER", "INTEGER"},
      {"integer", "INTEGER"},
      {"BIGINT", "INTEGER"},
      {"BOOLEAN", "INTEGER"},
      {"bool", "INTEGER"},
      {"POINT", "INTEGER"},
      {"FLOATING POINT", "INTEGER"},
      {"FLOAT", "REAL"},
      {"double precision", "REAL"},
      {"NUMERIC", "REAL"},
      {"DECIMAL(10,2)", "REAL"},
      {"real", "REAL"},
      {"", "BLOB"},
      {"BLOB", "BLOB"},
      {"longblob", "BLOB"},
      {"VARCHAR(20)", "TEXT"},
      {"DATETIME", "TEXT"},
      {"JSON", "TEXT"},
      {"TEXT", "TEXT"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.declared);
    db::TableInfo t{"main", "t", {col("c", std::string(tc.declared))}};
    EXPECT_EQ(select_item(Backend::Sqlite, t, "c"),
              "CAST(\"c\" AS " + std::string(tc.word) + ") AS \"c\"");
  }
}

TEST(dialect, mysql_select_inner_expressions) {
  struct Case {
    std::string_view data_type, item;
  };
  const Case cases[] = {
      {"bit", "JSON_EXTRACT(JSON_ARRAY(CAST(`c` AS UNSIGNED)), '$[0]') AS `c`"},
      {"BIT", "JSON_EXTRACT(JSON_ARRAY(CAST(`c` AS UNSIGNED)), '$[0]') AS `c`"},
      {"binary", "JSON_EXTRACT(JSON_ARRAY(TO_BASE64(`c`)), '$[0]') AS `c`"},
      {"varbinary", "JSON_EXTRACT(JSON_ARRAY(TO_BASE64(`c`)), '$[0]') AS `c`"},
      {"tinyblob", "JSON_EXTRACT(JSON_ARRAY(TO_BASE64(`c`)), '$[0]') AS `c`"},
      {"mediumblob", "JSON_EXTRACT(JSON_ARRAY(TO_BASE64(`c`)), '$[0]') AS `c`"},
      {"LONGBLOB", "JSON_EXTRACT(JSON_ARRAY(TO_BASE64(`c`)), '$[0]') AS `c`"},
      {"geometry", "JSON_EXTRACT(JSON_ARRAY(ST_AsGeoJSON(`c`)), '$[0]') AS `c`"},
      {"point", "JSON_EXTRACT(JSON_ARRAY(ST_AsGeoJSON(`c`)), '$[0]') AS `c`"},
      {"multipolygon", "JSON_EXTRACT(JSON_ARRAY(ST_AsGeoJSON(`c`)), '$[0]') AS `c`"},
      {"geometrycollection", "JSON_EXTRACT(JSON_ARRAY(ST_AsGeoJSON(`c`)), '$[0]') AS `c`"},
      {"json", "JSON_EXTRACT(JSON_ARRAY(`c`), '$[0]') AS `c`"},
      {"blob(10)", "JSON_EXTRACT(JSON_ARRAY(`c`), '$[0]') AS `c`"},
      {"date", "JSON_EXTRACT(JSON_ARRAY(`c`), '$[0]') AS `c`"},
      // Numbers and text types are read from their own text; LONGTEXT too,
      // which MariaDB's JSON columns are (the server's metadata tells those).
      {"tinyint", "`c`"},
      {"BIGINT", "`c`"},
      {"decimal", "`c`"},
      {"double", "`c`"},
      {"text", "`c`"},
      {"mediumtext", "`c`"},
      {"longtext", "`c`"},
      {"LONGTEXT", "`c`"},
      {"enum", "`c`"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.data_type);
    db::TableInfo t{"app", "t", {col("c", std::string(tc.data_type))}};
    EXPECT_EQ(select_item(Backend::MySql, t, "c"), tc.item);
  }
}

// PostgreSQL reads the plain number, boolean and text types (by their type
// name in pg_catalog) and jsonb from their own text; everything else comes
// through to_jsonb.
TEST(dialect, postgres_select_items_by_type) {
  struct Case {
    std::string_view native_type, item;
  };
  const Case cases[] = {
      {"pg_catalog.int4", R"("c")"},
      {"pg_catalog.numeric", R"("c")"},
      {"pg_catalog.float8", R"("c")"},
      {"pg_catalog.bool", R"("c")"},
      {"pg_catalog.bpchar", R"("c")"},
      {"pg_catalog.jsonb", R"("c")"},
      {"pg_catalog.json", R"(to_jsonb("c") AS "c")"},
      {"pg_catalog._int4", R"(to_jsonb("c") AS "c")"},
      {"pg_catalog.date", R"(to_jsonb("c") AS "c")"},
      {"public.int4", R"(to_jsonb("c") AS "c")"},
      {"int4", R"(to_jsonb("c") AS "c")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.native_type);
    db::TableInfo t{"app", "t", {col("c", "x", std::string(tc.native_type))}};
    EXPECT_EQ(select_item(Backend::Postgres, t, "c"), tc.item);
  }
}

// Every dialect sorts by the stored column named through its table;
// PostgreSQL types that have no ordering (and arrays of them) sort by their
// jsonb form.
TEST(dialect, order_items) {
  struct Case {
    std::string_view name;
    Backend backend;
    std::string_view native_type, item;
  };
  const Case cases[] = {
      {"sqlite", Backend::Sqlite, "DATETIME", R"("s"."t""x"."c")"},
      {"mysql", Backend::MySql, "json", "`s`.`t\"x`.`c`"},
      {"pg_ordered", Backend::Postgres, "pg_catalog.int4", R"("s"."t""x"."c")"},
      {"pg_jsonb_is_ordered", Backend::Postgres, "pg_catalog.jsonb", R"("s"."t""x"."c")"},
      {"pg_json", Backend::Postgres, "pg_catalog.json", R"(to_jsonb("s"."t""x"."c"))"},
      {"pg_xml_array", Backend::Postgres, "pg_catalog._xml", R"(to_jsonb("s"."t""x"."c"))"},
      {"pg_box_without_schema", Backend::Postgres, "box", R"(to_jsonb("s"."t""x"."c"))"},
      {"pg_same_name_elsewhere", Backend::Postgres, "public.circle", R"(to_jsonb("s"."t""x"."c"))"},
      {"pg_name_only_starts_alike", Backend::Postgres, "public.pointer", R"("s"."t""x"."c")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const db::TableInfo t{"s", R"(t"x)", {col("c", "x", std::string(tc.native_type))}};
    std::string out;
    db::dialect_of(tc.backend).append_order_item(out, t, t.columns.front());
    EXPECT_EQ(out, tc.item);
  }
}

}  // namespace
