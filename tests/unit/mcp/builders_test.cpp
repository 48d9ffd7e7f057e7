#include "mcp/builders.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/columns.hpp"
#include "support/json_text.hpp"
#include "tables.hpp"

namespace {

using db::Backend;

using support::J;

using support::col;

const db::Dialect& sqlite = db::dialect_of(Backend::Sqlite);
const db::Dialect& postgres = db::dialect_of(Backend::Postgres);
const db::Dialect& mysql = db::dialect_of(Backend::MySql);

using support::users;

std::vector<json::Object> rows_of(std::string_view text) {
  std::vector<json::Object> rows;
  const json::Value parsed = J(text);
  for (const json::Value& v : *parsed.if_array()) rows.push_back(*v.if_object());
  return rows;
}

// The builders over arguments read as the tools read them; `args` outlives
// the call, which borrows from it.
Result<mcp::SelectQuery> select_of(const db::Dialect& dialect, const db::TableInfo& table,
                                   const json::Value& args) {
  return mcp::build_select(dialect, table, mcp::SelectArgs::read(args));
}

Result<db::Statement> update_of(const db::Dialect& dialect, const db::TableInfo& table,
                                const json::Value& args) {
  return mcp::build_update(dialect, table,
                           std::get<mcp::UpdateEntry>(mcp::UpdateArgs::read(args).updates));
}

Result<db::Statement> delete_of(const db::Dialect& dialect, const db::TableInfo& table,
                                const json::Value& args) {
  return mcp::build_delete(dialect, table, mcp::DeleteArgs::read(args).where);
}

Result<db::Statement> insert_of(const db::Dialect& dialect, const db::TableInfo& table,
                                const std::vector<json::Object>& rows, bool returning) {
  std::vector<const json::Object*> refs;
  for (const json::Object& row : rows) refs.push_back(&row);
  return mcp::build_insert(dialect, table, refs, returning);
}

struct Expect {
  Backend backend;
  std::string_view sql, params;
};

void check(const Result<db::Statement>& st, const Expect& e) {
  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(st->sql, e.sql);
  EXPECT_EQ(json::Value(st->params), J(e.params));
}

TEST(build_select, worked_example_on_every_backend) {
  const json::Value args = J(R"({"schema": "x", "table": "users", "columns": ["name", "id"],
      "filters": {"score": {"gte": 10}}, "order_by": [{"column": "name"}], "limit": 20})");
  const Expect cases[] = {
      {Backend::Sqlite,
       R"(SELECT CAST("id" AS INTEGER) AS "id",CAST("name" AS TEXT) AS "name" FROM "main"."users" WHERE "score" >= ? ORDER BY "main"."users"."name" asc LIMIT 20 OFFSET 0)",
       "[10]"},
      {Backend::Postgres,
       R"(SELECT "id","name" FROM "public"."users" WHERE "score" >= $1::text::"pg_catalog"."float8" ORDER BY "public"."users"."name" asc LIMIT 20 OFFSET 0)",
       R"(["10"])"},
      {Backend::MySql,
       R"(SELECT `id`,`name` FROM `app`.`users` WHERE `score` >= ? ORDER BY `app`.`users`.`name` asc LIMIT 20 OFFSET 0)",
       "[10]"},
  };
  for (const auto& e : cases) {
    SCOPED_TRACE(static_cast<int>(e.backend));
    auto q = select_of(db::dialect_of(e.backend), users(e.backend), args);
    ASSERT_TRUE(q.has_value()) << q.error().message;
    check(q->statement, e);
    EXPECT_EQ(q->columns, (std::vector<std::string>{"id", "name"}));
  }
}

TEST(build_select, defaults_list_every_column_in_catalog_order) {
  auto q = select_of(mysql, users(Backend::MySql), J("{}"));
  ASSERT_TRUE(q.has_value());
  check(
      q->statement,
      {Backend::MySql,
       R"(SELECT `id`,`name`,`score`,JSON_EXTRACT(JSON_ARRAY(TO_BASE64(`avatar`)), '$[0]') AS `avatar` FROM `app`.`users` LIMIT 100 OFFSET 0)",
       "[]"});
  EXPECT_EQ(q->columns, (std::vector<std::string>{"id", "name", "score", "avatar"}));

  auto s = select_of(sqlite, users(Backend::Sqlite), J("{}"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(
      s->statement.sql,
      R"(SELECT CAST("id" AS INTEGER) AS "id",CAST("name" AS TEXT) AS "name",CAST("score" AS REAL) AS "score",CAST("avatar" AS BLOB) AS "avatar" FROM "main"."users" LIMIT 100 OFFSET 0)");
}

// The list of every column follows each change of the table's entry (as a
// catalog refresh makes them) and of the dialect, in whatever order they
// come, and however many tables take turns.
TEST(build_select, default_list_follows_the_table_and_the_dialect) {
  db::TableInfo t{"main", "t", {col("a", "INTEGER")}};
  db::TableInfo wider = t;
  wider.columns.push_back(col("b", "TEXT"));
  db::TableInfo retyped{"main", "t", {col("a", "REAL")}};
  db::TableInfo renamed{"main", "u", {col("a", "INTEGER")}};
  struct Case {
    std::string_view name;
    const db::Dialect& dialect;
    const db::TableInfo& table;
    std::string_view sql;
  };
  const Case cases[] = {
      {"first", sqlite, t, R"(SELECT CAST("a" AS INTEGER) AS "a" FROM "main"."t")"},
      {"column_added", sqlite, wider,
       R"(SELECT CAST("a" AS INTEGER) AS "a",CAST("b" AS TEXT) AS "b" FROM "main"."t")"},
      {"type_changed", sqlite, retyped, R"(SELECT CAST("a" AS REAL) AS "a" FROM "main"."t")"},
      {"other_table", sqlite, renamed, R"(SELECT CAST("a" AS INTEGER) AS "a" FROM "main"."u")"},
      {"other_dialect", postgres, t, R"(SELECT to_jsonb("a") AS "a" FROM "main"."t")"},
      {"first_again", sqlite, t, R"(SELECT CAST("a" AS INTEGER) AS "a" FROM "main"."t")"},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(tc.name) + " round " + std::to_string(round));
      auto q = select_of(tc.dialect, tc.table, J("{}"));
      ASSERT_TRUE(q.has_value());
      EXPECT_EQ(q->statement.sql, std::string(tc.sql) + " LIMIT 100 OFFSET 0");
    }
  }
}

TEST(build_select, columns_are_a_sorted_set) {
  auto q = select_of(sqlite, users(Backend::Sqlite),
                     J(R"({"columns": ["score", "name", "id", "name"]})"));
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->columns, (std::vector<std::string>{"id", "name", "score"}));
  EXPECT_EQ(
      q->statement.sql,
      R"(SELECT CAST("id" AS INTEGER) AS "id",CAST("name" AS TEXT) AS "name",CAST("score" AS REAL) AS "score" FROM "main"."users" LIMIT 100 OFFSET 0)");
}

// How "limit" and "offset" are read is arguments_test's; here, that the
// numbers read end the statement.
TEST(build_select, paging) {
  struct Case {
    std::string_view name, args, tail;
  };
  const Case cases[] = {
      {"default", "{}", " LIMIT 100 OFFSET 0"},
      {"given", R"({"limit": 7, "offset": 30})", " LIMIT 7 OFFSET 30"},
      {"largest", R"({"limit": 1000, "offset": 18446744073709551615})",
       " LIMIT 1000 OFFSET 18446744073709551615"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto q = select_of(sqlite, users(Backend::Sqlite), J(tc.args));
    ASSERT_TRUE(q.has_value());
    EXPECT_TRUE(q->statement.sql.ends_with(tc.tail)) << q->statement.sql;
    EXPECT_EQ(q->statement.sql.find(" LIMIT "), q->statement.sql.rfind(" LIMIT "));
  }
}

TEST(build_select, order_by) {
  struct Case {
    std::string_view name;
    Backend backend;
    std::string_view order_by, sql_part;
  };
  const Case cases[] = {
      {"direction_desc", Backend::Sqlite, R"([{"column": "score", "direction": "desc"}])",
       R"( ORDER BY "main"."users"."score" desc LIMIT)"},
      {"direction_not_string_is_asc", Backend::Sqlite, R"([{"column": "id", "direction": 1}])",
       R"( ORDER BY "main"."users"."id" asc LIMIT)"},
      {"several_in_request_order", Backend::Postgres,
       R"([{"column": "score", "direction": "desc"}, {"column": "id"}])",
       R"( ORDER BY "public"."users"."score" desc,"public"."users"."id" asc LIMIT)"},
      {"mysql_qualified", Backend::MySql,
       R"([{"column": "score", "direction": "desc"}, {"column": "name", "direction": null}])",
       " ORDER BY `app`.`users`.`score` desc,`app`.`users`.`name` asc LIMIT"},
      {"empty_adds_nothing", Backend::MySql, "[]", "FROM `app`.`users` LIMIT"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    json::Value args = J("{}");
    args.if_object()->emplace("order_by", J(tc.order_by));
    auto q = select_of(db::dialect_of(tc.backend), users(tc.backend), args);
    ASSERT_TRUE(q.has_value()) << q.error().message;
    EXPECT_NE(q->statement.sql.find(tc.sql_part), std::string::npos) << q->statement.sql;
  }
}

TEST(build_select, mysql_order_by_quotes_hostile_names) {
  db::TableInfo t;
  t.schema = "a`pp";
  t.name = "us`ers";
  t.columns = {col("sc`ore", "int")};
  auto q = select_of(mysql, t, J(R"({"order_by": [{"column": "sc`ore"}]})"));
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->statement.sql,
            "SELECT `sc``ore` FROM `a``pp`.`us``ers` "
            "ORDER BY `a``pp`.`us``ers`.`sc``ore` asc LIMIT 100 OFFSET 0");
}

// Sorting names the stored column, never the converted select item of the
// same name; PostgreSQL types that have no ordering sort by their jsonb form.
TEST(build_select, order_by_names_the_stored_column) {
  db::TableInfo pg{
      "public",
      "t",
      {col("j", "json", "pg_catalog.json"), col("js", "ARRAY", "pg_catalog._json"),
       col("p", "point", "pg_catalog.point"), col("jb", "jsonb", "pg_catalog.jsonb"),
       col("iv", "interval", "pg_catalog.interval"), col("e", "USER-DEFINED", "public.mood")}};
  auto q = select_of(postgres, pg, J(R"({"columns": ["j"], "order_by": [
      {"column": "j"}, {"column": "js"}, {"column": "p"}, {"column": "jb"}, {"column": "iv"},
      {"column": "e", "direction": "desc"}]})"));
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(
      q->statement.sql,
      R"(SELECT to_jsonb("j") AS "j" FROM "public"."t" ORDER BY to_jsonb("public"."t"."j") asc,)"
      R"(to_jsonb("public"."t"."js") asc,to_jsonb("public"."t"."p") asc,)"
      R"("public"."t"."jb" asc,"public"."t"."iv" asc,"public"."t"."e" desc LIMIT 100 OFFSET 0)");

  db::TableInfo lite{"aux db", R"(t"x)", {col("when", "DATETIME"), col("raw", "")}};
  auto s =
      select_of(sqlite, lite,
                J(R"({"columns": ["raw"], "order_by": [{"column": "when"}, {"column": "raw"}]})"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(
      s->statement.sql,
      R"(SELECT CAST("raw" AS BLOB) AS "raw" FROM "aux db"."t""x" ORDER BY "aux db"."t""x"."when" asc,)"
      R"("aux db"."t""x"."raw" asc LIMIT 100 OFFSET 0)");
}

TEST(build_select, errors) {
  struct Case {
    std::string_view name, args, message;
  };
  const Case cases[] = {
      {"columns_null", R"({"columns": null})", "columns must be an array"},
      {"columns_string", R"({"columns": "id"})", "columns must be an array"},
      {"columns_empty", R"({"columns": []})", "columns cannot be empty"},
      {"column_not_string", R"({"columns": ["id", 1]})", "column must be string"},
      {"column_unknown", R"({"columns": ["zz", "id", "b"]})", "unknown column b on main.users"},
      {"filter_unknown", R"({"filters": {"nope": 1}})", "unknown column nope on main.users"},
      {"filter_malformed", R"({"filters": {"id": {"in": 1}}})", "in must be an array"},
      {"order_by_null", R"({"order_by": null})", "order_by must be array"},
      {"order_by_object", R"({"order_by": {"column": "id"}})", "order_by must be array"},
      {"order_by_without_column", R"({"order_by": [{"direction": "asc"}]})",
       "order_by.column required"},
      {"order_by_column_number", R"({"order_by": [{"column": 1}]})", "order_by.column required"},
      {"order_by_item_string", R"({"order_by": ["id"]})", "order_by.column required"},
      {"order_by_unknown", R"({"order_by": [{"column": "id; drop"}]})",
       "unknown column id; drop on main.users"},
      {"direction_upper", R"({"order_by": [{"column": "id", "direction": "DESC"}]})",
       "direction must be asc or desc"},
      {"direction_padded", R"({"order_by": [{"column": "id", "direction": "asc "}]})",
       "direction must be asc or desc"},
      {"columns_before_filters", R"({"columns": [], "filters": {"nope": 1}})",
       "columns cannot be empty"},
      {"filters_before_order_by", R"({"filters": {"nope": 1}, "order_by": 5})",
       "unknown column nope on main.users"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto q = select_of(sqlite, users(Backend::Sqlite), J(tc.args));
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().message, tc.message);
  }
}

TEST(build_select, filters_not_an_object_mean_no_filters) {
  for (std::string_view args :
       {R"({"filters": [1]})", R"({"filters": null})", R"({"filters": "id=1"})"}) {
    SCOPED_TRACE(args);
    auto q = select_of(sqlite, users(Backend::Sqlite), J(args));
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->statement.sql.find("WHERE"), std::string::npos);
    EXPECT_TRUE(q->statement.params.empty());
  }
}

TEST(build_insert, worked_example_on_every_backend) {
  const auto rows = rows_of(R"([{"score": 1.5, "name": "Ann"}, {"name": "Bob", "score": null}])");
  const Expect cases[] = {
      {Backend::Sqlite,
       R"(INSERT INTO "main"."users" ("name","score") VALUES (?,?),(?,?) RETURNING *)",
       R"(["Ann",1.5,"Bob",null])"},
      {Backend::Postgres,
       R"(INSERT INTO "public"."users" AS inserted ("name","score") VALUES ($1::text::"pg_catalog"."text",$2::text::"pg_catalog"."float8"),($3::text::"pg_catalog"."text",$4::text::"pg_catalog"."float8") RETURNING to_jsonb(inserted) AS __row)",
       R"(["Ann","1.5","Bob",null])"},
      {Backend::MySql, "INSERT INTO `app`.`users` (`name`,`score`) VALUES (?,?),(?,?)",
       R"(["Ann",1.5,"Bob",null])"},
  };
  for (const auto& e : cases) {
    SCOPED_TRACE(static_cast<int>(e.backend));
    check(insert_of(db::dialect_of(e.backend), users(e.backend), rows, true), e);
  }
}

TEST(build_insert, without_returned_rows) {
  const auto rows = rows_of(R"([{"id": 1}])");
  const Expect cases[] = {
      {Backend::Sqlite, R"(INSERT INTO "main"."users" ("id") VALUES (?))", "[1]"},
      {Backend::Postgres,
       R"(INSERT INTO "public"."users" AS inserted ("id") VALUES ($1::text::"pg_catalog"."int4"))",
       R"(["1"])"},
      {Backend::MySql, "INSERT INTO `app`.`users` (`id`) VALUES (?)", "[1]"},
  };
  for (const auto& e : cases) {
    SCOPED_TRACE(static_cast<int>(e.backend));
    check(insert_of(db::dialect_of(e.backend), users(e.backend), rows, false), e);
  }
}

TEST(build_insert, rows_are_read_in_key_order) {
  db::TableInfo t{"main", "t", {col("b", "INTEGER"), col("a", "INTEGER")}};
  check(insert_of(sqlite, t, rows_of(R"([{"a": 1, "b": 2}, {"b": 3, "a": 4}])"), false),
        {Backend::Sqlite, R"(INSERT INTO "main"."t" ("a","b") VALUES (?,?),(?,?))", "[1,2,4,3]"});
}

TEST(build_insert, errors) {
  struct Case {
    std::string_view name;
    Backend backend;
    std::string_view rows, message;
  };
  const Case cases[] = {
      {"no_rows", Backend::Sqlite, "[]", "rows cannot be empty"},
      {"empty_row", Backend::Sqlite, "[{}]", "insert row cannot be empty"},
      {"empty_later_row", Backend::MySql, R"([{"id": 1}, {}])", "insert row cannot be empty"},
      {"unknown_column", Backend::Sqlite, R"([{"id": 1, "bad col": 2}])",
       "unknown column bad col on main.users"},
      {"unknown_in_later_row_before_mismatch", Backend::Sqlite, R"([{"id": 1}, {"zz": 1}])",
       "unknown column zz on main.users"},
      {"more_keys", Backend::Sqlite, R"([{"id": 1}, {"id": 1, "name": "x"}])",
       "all batch rows must have the same columns in the same order"},
      {"fewer_keys", Backend::Sqlite, R"([{"id": 1, "name": "x"}, {"name": "y"}])",
       "all batch rows must have the same columns in the same order"},
      {"other_keys", Backend::MySql, R"([{"id": 1}, {"name": "y"}])",
       "all batch rows must have the same columns in the same order"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto st = insert_of(db::dialect_of(tc.backend), users(tc.backend), rows_of(tc.rows), true);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, tc.message);
  }
  db::TableInfo pg{"public", "t", {col("tags", "ARRAY", "pg_catalog._text")}};
  auto st = insert_of(postgres, pg, rows_of(R"([{"tags": "a"}])"), true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "PostgreSQL array column requires a JSON array");
}

// SQLite keeps a REAL in an INTEGER column when it is not an integer, and
// reads it back as another number; such values are refused before anything
// runs, in inserts and in updates alike.
TEST(build_insert, sqlite_integer_columns_take_only_numbers_they_hold_exactly) {
  db::TableInfo t{"main",
                  "t",
                  {col("id", "INTEGER", "", true), col("n", "BIGINT"), col("flag", "BOOLEAN"),
                   col("r", "REAL"), col("s", "TEXT")}};
  struct Case {
    std::string_view column, value;
    bool accepted;
  };
  const Case cases[] = {
      {"n", "0", true},
      {"n", "-0", true},
      {"n", "-0.0e5", true},
      {"n", "9223372036854775807", true},
      {"n", "-9223372036854775808", true},
      {"n", "1.0", true},  // stored as the integer 1
      {"n", "1e2", true},
      {"n", "1.5e1", true},
      {"n", "12300e-2", true},
      {"n", "-9.223372036854775808e18", true},  // -2^63, a double exactly
      {"n", "0.1", false},
      {"n", "1e308", false},
      {"n", "5e-324", false},
      {"n", "1e400", false},
      {"n", "9223372036854775808", false},
      {"n", "18446744073709551616", false},
      {"n", "-9223372036854775809", false},
      {"n", "9.223372036854775807e18", false},  // its double is 2^63
      {"n", "9007199254740993.0", false},       // its double is 2^53
      {"n", "1.00000000000000000001", false},
      {"id", "2.5", false},
      {"flag", "0.5", true},  // a boolean column reads any number as true or false
      {"r", "0.1", true},
      {"s", "1e400", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.column) + " = " + std::string(tc.value));
    const std::string row = "[{\"" + std::string(tc.column) + "\": " + std::string(tc.value) + "}]";
    auto st = insert_of(sqlite, t, rows_of(row), true);
    const std::string args =
        "{\"values\": " + row.substr(1, row.size() - 2) + ", \"filters\": {\"id\": 1}}";
    auto up = update_of(sqlite, t, J(args));
    EXPECT_EQ(st.has_value(), tc.accepted);
    EXPECT_EQ(up.has_value(), tc.accepted);
    if (!tc.accepted && !st) {
      EXPECT_EQ(st.error().message, "integer column " + std::string(tc.column) +
                                        " cannot hold the number " + std::string(tc.value) +
                                        " exactly");
      EXPECT_EQ(up.error().message, st.error().message);
    }
  }
  // Filters compare and store nothing: any number may be looked for.
  EXPECT_TRUE(delete_of(sqlite, t, J(R"({"filters": {"n": 0.1}})")).has_value());
  // The other backends judge such values themselves.
  EXPECT_TRUE(insert_of(mysql, users(Backend::MySql), rows_of(R"([{"id": 0.1}])"), true));
}

TEST(build_update, worked_example_on_every_backend) {
  const json::Value args = J(R"({"values": {"score": 2, "name": "Zed"}, "filters": {"id": 7}})");
  const Expect cases[] = {
      {Backend::Sqlite, R"(UPDATE "main"."users" SET "name" = ?,"score" = ? WHERE "id" = ?)",
       R"(["Zed",2,7])"},
      {Backend::Postgres,
       R"(UPDATE "public"."users" SET "name" = $1::text::"pg_catalog"."text","score" = $2::text::"pg_catalog"."float8" WHERE "id" = $3::text::"pg_catalog"."int4")",
       R"(["Zed","2","7"])"},
      {Backend::MySql, "UPDATE `app`.`users` SET `name` = ?,`score` = ? WHERE `id` = ?",
       R"(["Zed",2,7])"},
  };
  for (const auto& e : cases) {
    SCOPED_TRACE(static_cast<int>(e.backend));
    check(update_of(db::dialect_of(e.backend), users(e.backend), args), e);
  }
}

TEST(build_update, shapes) {
  struct Case {
    std::string_view name;
    Backend backend;
    std::string_view args;
    Expect expect;
  };
  const Case cases[] = {
      {"allow_all_without_filters",
       Backend::Sqlite,
       R"({"values": {"name": null}, "allow_all": true})",
       {Backend::Sqlite, R"(UPDATE "main"."users" SET "name" = ?)", "[null]"}},
      {"filters_not_object_with_allow_all",
       Backend::MySql,
       R"({"values": {"name": "a"}, "filters": [1], "allow_all": true})",
       {Backend::MySql, "UPDATE `app`.`users` SET `name` = ?", R"(["a"])"}},
      {"pg_filter_numbers_follow_set",
       Backend::Postgres,
       R"({"values": {"name": "n", "score": 1}, "filters": {"id": {"in": [1, 2]}, "name": "o"}})",
       {Backend::Postgres,
        R"(UPDATE "public"."users" SET "name" = $1::text::"pg_catalog"."text","score" = $2::text::"pg_catalog"."float8" WHERE "id" IN ($3::text::"pg_catalog"."int4",$4::text::"pg_catalog"."int4") AND "name" = $5::text::"pg_catalog"."text")",
        R"(["n","1","1","2","o"])"}},
      {"same_column_set_and_filtered",
       Backend::Sqlite,
       R"({"values": {"score": 5}, "filters": {"score": {"lt": 5}}})",
       {Backend::Sqlite, R"(UPDATE "main"."users" SET "score" = ? WHERE "score" < ?)", "[5,5]"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    check(update_of(db::dialect_of(tc.backend), users(tc.backend), J(tc.args)), tc.expect);
  }
}

TEST(build_update, errors) {
  struct Case {
    std::string_view name, args, message;
  };
  const Case cases[] = {
      {"no_values", R"({"filters": {"id": 1}})", "values must be object"},
      {"values_array", R"({"values": [], "filters": {"id": 1}})", "values must be object"},
      {"values_null", R"({"values": null})", "values must be object"},
      {"arguments_not_object", "1", "values must be object"},
      {"values_empty", R"({"values": {}, "filters": {"id": 1}})", "values cannot be empty"},
      {"unknown_value_column", R"({"values": {"x": 1}, "filters": {"id": 1}})",
       "unknown column x on main.users"},
      {"unknown_before_allow_all", R"({"values": {"x": 1}})", "unknown column x on main.users"},
      {"no_filters", R"({"values": {"name": "a"}})", "empty filters require allow_all=true"},
      {"empty_filters", R"({"values": {"name": "a"}, "filters": {}})",
       "empty filters require allow_all=true"},
      {"allow_all_string", R"({"values": {"name": "a"}, "allow_all": "true"})",
       "empty filters require allow_all=true"},
      {"allow_all_false", R"({"values": {"name": "a"}, "allow_all": false})",
       "empty filters require allow_all=true"},
      {"unknown_filter_column", R"({"values": {"name": "a"}, "filters": {"x": 1}})",
       "unknown column x on main.users"},
      {"bad_filter", R"({"values": {"name": "a"}, "filters": {"id": {"like": 1}}})",
       "like must be a string"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto st = update_of(sqlite, users(Backend::Sqlite), J(tc.args));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, tc.message);
  }
}

TEST(build_delete, worked_example_on_every_backend) {
  const json::Value args = J(R"({"filters": {"id": {"in": [1, 2]}}})");
  const Expect cases[] = {
      {Backend::Sqlite, R"(DELETE FROM "main"."users" WHERE "id" IN (?,?))", "[1,2]"},
      {Backend::Postgres,
       R"(DELETE FROM "public"."users" WHERE "id" IN ($1::text::"pg_catalog"."int4",$2::text::"pg_catalog"."int4"))",
       R"(["1","2"])"},
      {Backend::MySql, "DELETE FROM `app`.`users` WHERE `id` IN (?,?)", "[1,2]"},
  };
  for (const auto& e : cases) {
    SCOPED_TRACE(static_cast<int>(e.backend));
    check(delete_of(db::dialect_of(e.backend), users(e.backend), args), e);
  }
  check(delete_of(sqlite, users(Backend::Sqlite), J(R"({"allow_all": true})")),
        {Backend::Sqlite, R"(DELETE FROM "main"."users")", "[]"});
  check(delete_of(postgres, users(Backend::Postgres), J(R"({"filters": {}, "allow_all": true})")),
        {Backend::Postgres, R"(DELETE FROM "public"."users")", "[]"});
}

TEST(build_delete, errors) {
  struct Case {
    std::string_view name, args, message;
  };
  const Case cases[] = {
      {"nothing", "{}", "empty filters require allow_all=true"},
      {"filters_array", R"({"filters": [{"id": 1}]})", "empty filters require allow_all=true"},
      {"allow_all_string", R"({"allow_all": "true"})", "empty filters require allow_all=true"},
      {"allow_all_one", R"({"filters": {}, "allow_all": 1})",
       "empty filters require allow_all=true"},
      {"unknown_filter_column", R"({"filters": {"i d": 1}})", "unknown column i d on main.users"},
      {"bad_filter", R"({"filters": {"id": {"is_null": 0}}})", "is_null must be boolean"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto st = delete_of(sqlite, users(Backend::Sqlite), J(tc.args));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, tc.message);
  }
}

TEST(builders, hostile_names_are_quoted_in_every_statement) {
  db::TableInfo t{R"(s"1)", R"(t"; DROP TABLE x; --)", {col(R"(c"1)", "TEXT"), col("c`2", "TEXT")}};
  const json::Value args = J(R"({"values": {"c\"1": "v"}, "filters": {"c`2": "w"}})");
  auto up = update_of(sqlite, t, args);
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->sql, R"(UPDATE "s""1"."t""; DROP TABLE x; --" SET "c""1" = ? WHERE "c`2" = ?)");

  auto ins = insert_of(mysql, t, rows_of(R"([{"c`2": "'); --", "c\"1": "`"}])"), true);
  ASSERT_TRUE(ins.has_value());
  EXPECT_EQ(ins->sql, R"(INSERT INTO `s"1`.`t"; DROP TABLE x; --` (`c"1`,`c``2`) VALUES (?,?))");
  EXPECT_EQ(json::Value(ins->params), J(R"(["`","'); --"])"));

  auto del = delete_of(postgres, t, J(R"({"filters": {"c\"1": {"ne": "x"}}})"));
  ASSERT_TRUE(del.has_value());
  EXPECT_EQ(del->sql,
            R"(DELETE FROM "s""1"."t""; DROP TABLE x; --" WHERE "c""1" <> $1::text::"TEXT")");
}

}  // namespace
