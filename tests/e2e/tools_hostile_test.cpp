// Names and values that look like SQL: real tables and columns with quotes,
// backticks, semicolons and comment markers in their names work; unknown
// names are refused before anything runs; values are stored and read back
// exactly as sent.

#include "tools_fixture.hpp"

namespace {

using tools_e2e::J;
using tools_e2e::Kind;

const std::string table_name = "q\"t`b; --/*";
const std::string col_quote = "c\"1";
const std::string col_tick = "c`2";
const std::string col_semi = "c; DROP TABLE x; --";
const std::string col_comment = "c/*4*/";

class tools_hostile : public tools_e2e::ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string text = kind() == Kind::MySql ? "varchar(200)" : "text";
    sql("CREATE TABLE {S}." + quoted(table_name) + " (id integer PRIMARY KEY, " +
        quoted(col_quote) + " " + text + ", " + quoted(col_tick) + " " + text + ", " +
        quoted(col_semi) + " " + text + ", " + quoted(col_comment) + " integer)");
  }

  // Tool arguments for the hostile table with the given extra members.
  std::string args(json::Object extra = {}) {
    extra.emplace("schema", schema());
    extra.emplace("table", table_name);
    return json::write(json::Value(std::move(extra)));
  }
};

TEST_P(tools_hostile, names_with_quotes_and_comment_markers_work) {
  const json::Value described = ok("db_describe_table", args());
  std::vector<std::string> names;
  for (const json::Value& c : *described.find("columns")->if_array())
    names.push_back(*c.find("name")->if_string());
  EXPECT_EQ(names, (std::vector<std::string>{"id", col_quote, col_tick, col_semi, col_comment}));
  EXPECT_EQ(*described.find("name"), json::Value(table_name));

  const json::Object row{{"id", 1},
                         {col_quote, "'; DROP TABLE x; --"},
                         {col_tick, "\"`\\ $1 ? %s"},
                         {col_semi, "Robert'); DROP TABLE students;--\nline\ttab é ✓ 𝄞"},
                         {col_comment, 7}};
  const json::Value inserted = ok("db_insert", args({{"values", row}}));
  EXPECT_EQ(*inserted.find("rows_affected"), J("1"));
  ok("db_insert", args({{"values", json::Object{{"id", 2},
                                                {col_quote, "plain"},
                                                {col_tick, "b"},
                                                {col_semi, "c"},
                                                {col_comment, 3}}}}));

  // Read back verbatim, filtered on a hostile column by a hostile value.
  EXPECT_EQ(ok("db_select", args({{"filters", json::Object{{col_quote, "'; DROP TABLE x; --"}}}})),
            json::Value(json::Object{{"count", 1}, {"rows", json::Array{row}}}));
  EXPECT_EQ(
      ok("db_select", args({{"columns", json::Array{"id"}},
                            {"filters", json::Object{{col_tick, json::Object{{"like", "%`%"}}}}}})),
      J(R"({"count": 1, "rows": [{"id": 1}]})"));
  EXPECT_EQ(
      ok("db_select", args({{"columns", json::Array{"id"}},
                            {"order_by", json::Array{json::Object{{"column", col_comment}}}}})),
      J(R"({"count": 2, "rows": [{"id": 2}, {"id": 1}]})"));
  // An injection attempt in a value is just a value that matches nothing.
  EXPECT_EQ(
      ok("db_select",
         args({{"filters", json::Object{{col_quote, json::Object{{"eq", "x' OR '1'='1"}}}}}})),
      J(R"({"count": 0, "rows": []})"));

  EXPECT_EQ(ok("db_update", args({{"values", json::Object{{col_semi, "--"}, {col_comment, 8}}},
                                  {"filters", json::Object{{col_tick, "b"}}}})),
            J(R"({"rows_affected": 1})"));
  EXPECT_EQ(
      ok("db_select", args({{"columns", json::Array{col_semi, col_comment}},
                            {"filters", json::Object{{"id", 2}}}})),
      json::Value(json::Object{
          {"count", 1}, {"rows", json::Array{json::Object{{col_semi, "--"}, {col_comment, 8}}}}}));
  EXPECT_EQ(ok("db_transaction",
               json::write(json::Value(json::Object{
                   {"operations",
                    json::Array{json::Object{{"operation", "delete"},
                                             {"schema", schema()},
                                             {"table", table_name},
                                             {"filters", json::Object{{col_quote, "plain"}}}}}}}))),
            J(R"({"committed": true, "operations": [1], "rows_affected": 1})"));
  EXPECT_EQ(*ok("db_select", args()).find("count"), J("1"));
}

TEST_P(tools_hostile, unknown_names_are_refused_before_anything_runs) {
  ok("db_insert", args({{"values", json::Object{{"id", 1}, {col_quote, "keep"}}}}));
  const std::string on = " on " + schema() + "." + table_name;
  struct Case {
    std::string_view name;
    std::string tool, arguments, message;
  };
  const Case cases[] = {
      {"filter_key", "db_delete", args({{"filters", json::Object{{"id\" = id OR 1=1 --", 1}}}}),
       "unknown column id\" = id OR 1=1 --" + on},
      {"filter_key_backtick", "db_update",
       args({{"values", json::Object{{col_quote, "gone"}}},
             {"filters", json::Object{{"`id` OR 1=1; --", 1}}}}),
       "unknown column `id` OR 1=1; --" + on},
      {"value_key", "db_update",
       args({{"values", json::Object{{"c\"1\" = 'x', \"id", 5}}}, {"allow_all", true}}),
       "unknown column c\"1\" = 'x', \"id" + on},
      {"column", "db_select", args({{"columns", json::Array{"id", "id\"; DROP TABLE t; --"}}}),
       "unknown column id\"; DROP TABLE t; --" + on},
      {"order_by", "db_select",
       args({{"order_by", json::Array{json::Object{{"column", "id; DELETE FROM t"}}}}}),
       "unknown column id; DELETE FROM t" + on},
      {"insert_key", "db_insert", args({{"values", json::Object{{"id", 9}, {"c/*4*/ ) --", 1}}}}),
       "unknown column c/*4*/ ) --" + on},
      {"table", "db_delete",
       json::write(
           json::Value(json::Object{{"schema", schema()}, {"table", "q\"t"}, {"allow_all", true}})),
       "unknown table " + schema() + ".q\"t; call db_refresh_schema if it was created recently"},
      {"schema", "db_delete",
       json::write(
           json::Value(json::Object{
               {"schema", schema() + "\"; --"}, {"table", table_name}, {"allow_all", true}})),
       "unknown table " + schema() + "\"; --." + table_name +
           "; call db_refresh_schema if it was created recently"},
      {"transaction_second", "db_transaction",
       json::write(json::Value(json::Object{
           {"operations", json::Array{json::Object{{"operation", "delete"},
                                                   {"schema", schema()},
                                                   {"table", table_name},
                                                   {"allow_all", true}},
                                      json::Object{{"operation", "delete"},
                                                   {"schema", schema()},
                                                   {"table", table_name},
                                                   {"filters", json::Object{{"1=1 --", 1}}}}}}})),
       "unknown column 1=1 --" + on},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(error(tc.tool, tc.arguments), tc.message);
  }
  EXPECT_EQ(
      ok("db_select", args({{"columns", json::Array{"id", col_quote}}})),
      json::Value(json::Object{
          {"count", 1}, {"rows", json::Array{json::Object{{"id", 1}, {col_quote, "keep"}}}}}));
}

// The tables behind an FTS5 index are listed like any other, but only the
// index writes them: a write through the tools fails with SQLite's error,
// and the index still answers searches and takes new rows.
TEST_P(tools_hostile, tables_behind_a_full_text_index_cannot_be_written) {
  if (kind() != Kind::Sqlite) GTEST_SKIP() << "an FTS5 index is SQLite's";
  sql("CREATE VIRTUAL TABLE {S}.docs USING fts5(body);"
      "INSERT INTO {S}.docs (body) VALUES ('hello world'), ('second text')");
  const json::Value tables = ok("db_list_tables", R"({"schema": "main"})");
  EXPECT_NE(json::write(tables).find(R"({"name":"docs_data","schema":"main"})"), std::string::npos)
      << json::write(tables);

  struct Case {
    std::string_view name, tool, arguments, table;
  };
  const Case cases[] = {
      {"update", "db_update",
       R"({"schema": "main", "table": "docs_data", "values": {"block": "x"}, "allow_all": true})",
       "docs_data"},
      {"delete", "db_delete", R"({"schema": "main", "table": "docs_idx", "allow_all": true})",
       "docs_idx"},
      {"insert", "db_insert",
       R"({"schema": "main", "table": "docs_content", "values": {"id": 9, "c0": "x"}})",
       "docs_content"},
      {"update_batch", "db_update",
       R"({"schema": "main", "table": "docs_docsize", "updates": [{"values": {"sz": "x"}, "filters": {"id": 1}}]})",
       "docs_docsize"},
      {"transaction", "db_transaction",
       R"({"operations": [{"operation": "update", "schema": "main", "table": "docs_config",
                           "values": {"v": 99}, "allow_all": true}]})",
       "docs_config"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(error(tc.tool, tc.arguments), "error returned from database: (code: 1) table " +
                                                std::string(tc.table) + " may not be modified");
  }
  const json::Value inserted =
      ok("db_insert", R"({"schema": "main", "table": "docs", "values": {"body": "hello again"}})");
  ASSERT_NE(inserted.find("rows_affected"), nullptr) << json::write(inserted);
  EXPECT_EQ(*inserted.find("rows_affected"), J("1"));
  sql("INSERT INTO {S}.docs (docs) VALUES ('integrity-check')");
  EXPECT_EQ(sql_rows("SELECT rowid FROM {S}.docs WHERE docs MATCH 'hello' ORDER BY rowid"),
            "1\n3\n");
}

TOOLS_E2E_BACKENDS(tools_hostile);

}  // namespace
