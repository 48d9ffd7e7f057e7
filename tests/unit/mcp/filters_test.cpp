#include "mcp/filters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/columns.hpp"
#include "support/json_text.hpp"

namespace {

using db::Backend;

using support::J;

json::Object filters(std::string_view text) { return *J(text).if_object(); }

using support::col;

// people(id, name, age, deleted_at) with the type names each backend reports.
db::TableInfo people(Backend backend) {
  db::TableInfo t;
  t.name = "people";
  switch (backend) {
    case Backend::Sqlite:
      t.schema = "main";
      t.columns = {col("id", "INTEGER"), col("name", "TEXT"), col("age", "INTEGER"),
                   col("deleted_at", "TEXT")};
      break;
    case Backend::MySql:
      t.schema = "app";
      t.columns = {col("id", "int", "int(11)"), col("name", "varchar", "varchar(50)"),
                   col("age", "int", "int(11)"), col("deleted_at", "datetime")};
      break;
    case Backend::Postgres:
      t.schema = "public";
      t.columns = {col("id", "integer", "pg_catalog.int4"),
                   col("name", "text", "pg_catalog.text"),
                   col("age", "integer", "pg_catalog.int4"),
                   col("deleted_at", "timestamp without time zone", "pg_catalog.timestamp"),
                   col("tags", "ARRAY", "pg_catalog._text"),
                   col("meta", "jsonb", "pg_catalog.jsonb"),
                   col("doc", "json", "pg_catalog.json")};
      break;
  }
  return t;
}

struct Clause {
  std::string sql;
  json::Value params;
};

Clause clause(Backend backend, std::string_view filter_text, std::size_t first = 1) {
  auto r =
      mcp::filter_clause(db::dialect_of(backend), people(backend), filters(filter_text), first);
  if (!r) {
    ADD_FAILURE() << "unexpected error: " << r.error().message;
    return {};
  }
  return {r->first, json::Value(r->second)};
}

std::string error_of(Backend backend, std::string_view filter_text) {
  auto r = mcp::filter_clause(db::dialect_of(backend), people(backend), filters(filter_text), 1);
  if (r) {
    ADD_FAILURE() << "expected an error, got: " << r->first;
    return {};
  }
  return r.error().message;
}

TEST(filter_clause, mixed_conditions_on_every_backend) {
  constexpr std::string_view f =
      R"({"name": {"like": "A%"}, "age": {"lt": 65, "gte": 18}, "deleted_at": null})";
  struct Case {
    Backend backend;
    std::string_view sql, params;
  };
  const Case cases[] = {
      {Backend::Sqlite,
       R"( WHERE "age" >= ? AND "age" < ? AND "deleted_at" IS NULL AND CAST("name" AS TEXT) LIKE ?)",
       R"([18,65,"A%"])"},
      {Backend::MySql,
       R"( WHERE `age` >= ? AND `age` < ? AND `deleted_at` IS NULL AND CAST(`name` AS CHAR) LIKE ?)",
       R"([18,65,"A%"])"},
      {Backend::Postgres,
       R"( WHERE "age" >= $1::text::"pg_catalog"."int4" AND "age" < $2::text::"pg_catalog"."int4" AND "deleted_at" IS NULL AND CAST("name" AS TEXT) LIKE $3)",
       R"(["18","65","A%"])"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(static_cast<int>(tc.backend));
    const Clause c = clause(tc.backend, f);
    EXPECT_EQ(c.sql, tc.sql);
    EXPECT_EQ(c.params, J(tc.params));
  }
}

TEST(filter_clause, renderings) {
  struct Case {
    std::string_view name;
    Backend backend;
    std::string_view filters;
    std::size_t first;
    std::string_view sql, params;
  };
  const Case cases[] = {
      {"empty", Backend::Sqlite, "{}", 1, "", "[]"},
      {"empty_pg", Backend::Postgres, "{}", 5, "", "[]"},
      {"pg_in", Backend::Postgres, R"({"id": {"in": [1, 2]}})", 1,
       R"( WHERE "id" IN ($1::text::"pg_catalog"."int4",$2::text::"pg_catalog"."int4"))",
       R"(["1","2"])"},
      {"pg_in_empty", Backend::Postgres, R"({"id": {"in": []}})", 1, " WHERE 1=0", "[]"},
      {"sqlite_in", Backend::Sqlite, R"({"id": {"in": [1, "2", null]}})", 1,
       R"( WHERE "id" IN (?,?,?))", R"([1,"2",null])"},
      {"pg_array_column", Backend::Postgres, R"({"tags": ["a", "b c"]})", 1,
       R"( WHERE "tags" = $1::text::"pg_catalog"."_text")", R"(["{\"a\",\"b c\"}"])"},
      {"pg_jsonb_column", Backend::Postgres, R"({"meta": {"k": 1}})", 1,
       R"( WHERE "meta" = $1::text::"pg_catalog"."jsonb")", R"(["{\"k\":1}"])"},
      {"pg_json_string_keeps_quotes", Backend::Postgres, R"({"doc": "x"})", 1,
       R"( WHERE "doc" = $1::text::"pg_catalog"."json")", R"(["\"x\""])"},
      {"pg_null_for_array_column", Backend::Postgres, R"({"tags": {"gt": null}})", 1,
       R"( WHERE "tags" > $1::text::"pg_catalog"."_text")", "[null]"},
      {"pg_numbers_keep_digits", Backend::Postgres, R"({"age": 1.50e1})", 1,
       R"( WHERE "age" = $1::text::"pg_catalog"."int4")", R"(["1.50e1"])"},
      {"pg_bool_as_text", Backend::Postgres, R"({"name": true})", 1,
       R"( WHERE "name" = $1::text::"pg_catalog"."text")", R"(["true"])"},
      {"unknown_operator_key_means_whole_value", Backend::Sqlite, R"({"name": {"eq": 1, "x": 2}})",
       1, R"( WHERE "name" = ?)", R"([{"eq":1,"x":2}])"},
      {"empty_object_is_a_value", Backend::Sqlite, R"({"name": {}})", 1, R"( WHERE "name" = ?)",
       "[{}]"},
      {"array_is_a_value", Backend::MySql, R"({"name": [1, 2]})", 1, " WHERE `name` = ?",
       "[[1,2]]"},
      {"eq_null", Backend::Sqlite, R"({"name": {"eq": null}})", 1, R"( WHERE "name" IS NULL)",
       "[]"},
      {"ne_null", Backend::Sqlite, R"({"name": {"ne": null}})", 1, R"( WHERE "name" IS NOT NULL)",
       "[]"},
      {"ne_value", Backend::MySql, R"({"name": {"ne": "x"}})", 1, " WHERE `name` <> ?", R"(["x"])"},
      {"gt_null_binds_null", Backend::Sqlite, R"({"age": {"gt": null}})", 1, R"( WHERE "age" > ?)",
       "[null]"},
      {"all_comparisons_in_name_order", Backend::Sqlite,
       R"({"age": {"lte": 4, "lt": 3, "gte": 2, "gt": 1, "ne": 5, "eq": 0}})", 1,
       R"( WHERE "age" = ? AND "age" > ? AND "age" >= ? AND "age" < ? AND "age" <= ? AND "age" <> ?)",
       "[0,1,2,3,4,5]"},
      {"is_null_true", Backend::Sqlite, R"({"age": {"is_null": true}})", 1,
       R"( WHERE "age" IS NULL)", "[]"},
      {"is_null_false", Backend::Sqlite, R"({"age": {"is_null": false}})", 1,
       R"( WHERE "age" IS NOT NULL)", "[]"},
      {"eq_before_like", Backend::Sqlite, R"({"name": {"like": "x%", "eq": "y"}})", 1,
       R"( WHERE "name" = ? AND CAST("name" AS TEXT) LIKE ?)", R"(["y","x%"])"},
      {"like_pattern_is_not_cast_pg", Backend::Postgres, R"({"age": {"like": "1_"}})", 1,
       R"( WHERE CAST("age" AS TEXT) LIKE $1)", R"(["1_"])"},
      {"in_empty_among_others", Backend::Sqlite, R"({"age": {"in": [], "gt": 1}, "id": 3})", 1,
       R"( WHERE "age" > ? AND 1=0 AND "id" = ?)", "[1,3]"},
      {"first_number_continues_pg", Backend::Postgres,
       R"({"id": {"in": [7, 8]}, "name": {"like": "%z"}, "age": 3})", 3,
       R"( WHERE "age" = $3::text::"pg_catalog"."int4" AND "id" IN ($4::text::"pg_catalog"."int4",$5::text::"pg_catalog"."int4") AND CAST("name" AS TEXT) LIKE $6)",
       R"(["3","7","8","%z"])"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = mcp::filter_clause(db::dialect_of(tc.backend), people(tc.backend), filters(tc.filters),
                                tc.first);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->first, tc.sql);
    EXPECT_EQ(json::Value(r->second), J(tc.params));
  }
}

TEST(filter_clause, errors) {
  struct Case {
    std::string_view name;
    Backend backend;
    std::string_view filters, message;
  };
  const Case cases[] = {
      {"in_not_array", Backend::Sqlite, R"({"id": {"in": "x"}})", "in must be an array"},
      {"like_not_string", Backend::Sqlite, R"({"name": {"like": 5}})", "like must be a string"},
      {"is_null_string", Backend::Sqlite, R"({"age": {"is_null": "false"}})",
       "is_null must be boolean"},
      {"is_null_null", Backend::MySql, R"({"age": {"is_null": null}})", "is_null must be boolean"},
      {"unknown_column", Backend::Sqlite, R"({"nope": 1})", "unknown column nope on main.people"},
      {"first_unknown_in_key_order", Backend::MySql, R"({"zz": 1, "id": 1, "b": 2})",
       "unknown column b on app.people"},
      {"unknown_before_malformed", Backend::Sqlite, R"({"age": {"in": 1}, "zz": 1})",
       "unknown column zz on main.people"},
      {"first_failing_column_wins", Backend::Sqlite,
       R"({"name": {"like": 1}, "age": {"is_null": 1}})", "is_null must be boolean"},
      {"first_failing_operator_wins", Backend::Sqlite, R"({"age": {"is_null": 1, "in": 2}})",
       "in must be an array"},
      {"pg_string_for_array_column", Backend::Postgres, R"({"tags": "a"})",
       "PostgreSQL array column requires a JSON array"},
      {"pg_object_for_array_column_in_list", Backend::Postgres, R"({"tags": {"in": [["a"], 1]}})",
       "PostgreSQL array column requires a JSON array"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(error_of(tc.backend, tc.filters), tc.message);
  }
}

TEST(filter_clause, hostile_column_names_stay_quoted) {
  db::TableInfo t;
  t.schema = "s";
  t.name = "t";
  t.columns = {col(R"(a"b)", "TEXT"), col("c`d", "TEXT"), col("x; DROP TABLE t; --", "TEXT")};
  const json::Object f =
      filters(R"({"a\"b": 1, "c`d": {"like": "%"}, "x; DROP TABLE t; --": null})");

  auto sqlite = mcp::filter_clause(db::dialect_of(Backend::Sqlite), t, f, 1);
  ASSERT_TRUE(sqlite.has_value());
  EXPECT_EQ(
      sqlite->first,
      R"( WHERE "a""b" = ? AND CAST("c`d" AS TEXT) LIKE ? AND "x; DROP TABLE t; --" IS NULL)");

  auto mysql = mcp::filter_clause(db::dialect_of(Backend::MySql), t, f, 1);
  ASSERT_TRUE(mysql.has_value());
  EXPECT_EQ(
      mysql->first,
      R"( WHERE `a"b` = ? AND CAST(`c``d` AS CHAR) LIKE ? AND `x; DROP TABLE t; --` IS NULL)");
}

}  // namespace
