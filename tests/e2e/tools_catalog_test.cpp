// The catalog tools through HTTP on every backend.

#include <algorithm>

#include "tools_fixture.hpp"

namespace {

using tools_e2e::J;
using tools_e2e::Kind;

class tools_catalog : public tools_e2e::ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    create_tables({
        .sqlite = "CREATE TABLE {S}.b_second (id INTEGER PRIMARY KEY, name VARCHAR(20) NOT NULL, "
                  "note);"
                  "CREATE TABLE {S}.a_first (x INTEGER)",
        .postgres = "CREATE TABLE {S}.b_second (id integer PRIMARY KEY, "
                    "name varchar(20) NOT NULL, note text);"
                    "CREATE TABLE {S}.a_first (x integer)",
        .mysql = "CREATE TABLE {S}.b_second (id int PRIMARY KEY, name varchar(20) NOT NULL, "
                 "note text);"
                 "CREATE TABLE {S}.a_first (x int)",
    });
  }
};

TEST_P(tools_catalog, lists_and_describes) {
  const json::Value schemas = ok("db_list_schemas", "{}");
  const json::Array& names = *schemas.find("schemas")->if_array();
  EXPECT_NE(std::find(names.begin(), names.end(), json::Value(schema())), names.end())
      << json::write(schemas);
  EXPECT_TRUE(std::is_sorted(
      names.begin(), names.end(),
      [](const json::Value& a, const json::Value& b) { return *a.if_string() < *b.if_string(); }));

  EXPECT_EQ(
      ok("db_list_tables", R"({"schema": "{s}"})"),
      expect(
          R"({"tables": [{"name": "a_first", "schema": "{s}"}, {"name": "b_second", "schema": "{s}"}]})"));
  EXPECT_EQ(ok("db_list_tables", R"({"schema": "no such schema"})"), J(R"({"tables": []})"));

  EXPECT_EQ(ok("db_describe_table", R"({"schema": "{s}", "table": "b_second"})"),
            expect("", {{Kind::Sqlite, R"j({"name": "b_second", "schema": "main", "columns": [
                      {"name": "id", "data_type": "INTEGER", "native_type": "INTEGER", "nullable": true, "primary_key": true},
                      {"name": "name", "data_type": "VARCHAR(20)", "native_type": "VARCHAR(20)", "nullable": false, "primary_key": false},
                      {"name": "note", "data_type": "", "native_type": "", "nullable": true, "primary_key": false}]})j"},
                        {Kind::Postgres, R"j({"name": "b_second", "schema": "{s}", "columns": [
                      {"name": "id", "data_type": "integer", "native_type": "pg_catalog.int4", "nullable": false, "primary_key": true},
                      {"name": "name", "data_type": "character varying", "native_type": "pg_catalog.varchar", "nullable": false, "primary_key": false},
                      {"name": "note", "data_type": "text", "native_type": "pg_catalog.text", "nullable": true, "primary_key": false}]})j"},
                        {Kind::MySql, R"j({"name": "b_second", "schema": "{s}", "columns": [
                      {"name": "id", "data_type": "int", "native_type": "int(11)", "nullable": false, "primary_key": true},
                      {"name": "name", "data_type": "varchar", "native_type": "varchar(20)", "nullable": false, "primary_key": false},
                      {"name": "note", "data_type": "text", "native_type": "text", "nullable": true, "primary_key": false}]})j"}}));

  EXPECT_EQ(error("db_describe_table", "{}"), "schema is required");
  EXPECT_EQ(error("db_describe_table", R"({"schema": "{s}"})"), "table is required");
  EXPECT_EQ(error("DB_SELECT", R"({"schema": "{s}", "table": "a_first"})"),
            "unknown tool: DB_SELECT");
}

TEST_P(tools_catalog, refresh_makes_new_tables_visible) {
  start();
  sql("CREATE TABLE {S}.c_later (id integer PRIMARY KEY)");
  EXPECT_EQ(
      error("db_insert", R"({"schema": "{s}", "table": "c_later", "values": {"id": 1}})"),
      *expect(R"("unknown table {s}.c_later; call db_refresh_schema if it was created recently")")
           .if_string());

  const json::Value refreshed = ok("db_refresh_schema", "{}");
  EXPECT_EQ(*refreshed.find("refreshed"), json::Value(true));
  ASSERT_NE(refreshed.find("table_count"), nullptr);
  ASSERT_TRUE(refreshed.find("table_count")->is_number());
  if (kind() == Kind::Sqlite) {
    EXPECT_EQ(refreshed, J(R"({"refreshed": true, "table_count": 3})"));
  }

  EXPECT_EQ(ok("db_insert", R"({"schema": "{s}", "table": "c_later", "values": {"id": 1}})"),
            expect(R"({"rows": [{"id": 1}], "rows_affected": 1})"));
  EXPECT_EQ(
      ok("db_list_tables", R"({"schema": "{s}"})"),
      expect(
          R"({"tables": [{"name": "a_first", "schema": "{s}"}, {"name": "b_second", "schema": "{s}"},
                                  {"name": "c_later", "schema": "{s}"}]})"));
}

TOOLS_E2E_BACKENDS(tools_catalog);

}  // namespace
