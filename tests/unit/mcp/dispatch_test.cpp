#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "mcp/arguments.hpp"
#include "mcp/handler.hpp"
#include "mcp/tool_list.hpp"
#include "run_tool.hpp"

namespace {

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Runs one tool call and waits for its outcome.
Result<json::Value> call(const mcp::AppState& state, std::string_view name,
                         const json::Value& arguments) {
  return support::run_tool(state, name, arguments);
}

// The outcome as text: the output's compact JSON, or "error: " and the message.
std::string outcome(const Result<json::Value>& r) {
  return r ? json::write(*r) : "error: " + r.error().message;
}

db::ColumnInfo column(std::string name, std::string type, bool nullable, bool pk) {
  return db::ColumnInfo{std::move(name), type, type, nullable, pk};
}

db::Catalog sample_catalog() {
  return db::Catalog{{
      db::TableInfo{"main",
                    "users",
                    {column("id", "INTEGER", true, true), column("name", "TEXT", false, false)}},
      db::TableInfo{"main", "orders", {column("id", "INTEGER", true, true)}},
      db::TableInfo{"aux", "logs", {}},
      db::TableInfo{"Main", "users", {column("x", "", true, false)}},
  }};
}

// Catalog tools over a hand-made catalog; no SQL runs in these tests.
class catalog_tools : public ::testing::Test {
 protected:
  mcp::AppState state{db::Database(db::Backend::Sqlite),
                      std::make_shared<mcp::SharedCatalog>(sample_catalog())};
  mcp::AppState empty{db::Database(db::Backend::Sqlite),
                      std::make_shared<mcp::SharedCatalog>(db::Catalog{})};
};

TEST_F(catalog_tools, unknown_names_fail_before_arguments_are_read) {
  const std::string_view names[] = {"DB_SELECT",      "db_select ", " db_select",       "",
                                    "db_list_schema", "tools/call", "db_list_schemas\n"};
  for (auto name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(outcome(call(state, name, parse(R"({"schema":"main","table":"users"})"))),
              "error: unknown tool: " + std::string(name));
  }
}

TEST_F(catalog_tools, answers) {
  struct Case {
    std::string_view name, tool, arguments, expected;
  };
  const Case cases[] = {
      {"schemas_sorted_unique", "db_list_schemas", "{}", R"({"schemas":["Main","aux","main"]})"},
      {"schemas_ignore_arguments", "db_list_schemas", R"({"schema":"aux"})",
       R"({"schemas":["Main","aux","main"]})"},
      {"tables_in_catalog_order", "db_list_tables", "{}",
       R"({"tables":[{"name":"users","schema":"main"},{"name":"orders","schema":"main"},{"name":"logs","schema":"aux"},{"name":"users","schema":"Main"}]})"},
      {"tables_of_one_schema", "db_list_tables", R"({"schema":"main"})",
       R"({"tables":[{"name":"users","schema":"main"},{"name":"orders","schema":"main"}]})"},
      {"tables_schema_case_matters", "db_list_tables", R"({"schema":"Main"})",
       R"({"tables":[{"name":"users","schema":"Main"}]})"},
      {"tables_number_schema_lists_all", "db_list_tables", R"({"schema":5})",
       R"({"tables":[{"name":"users","schema":"main"},{"name":"orders","schema":"main"},{"name":"logs","schema":"aux"},{"name":"users","schema":"Main"}]})"},
      {"tables_null_schema_lists_all", "db_list_tables", R"({"schema":null})",
       R"({"tables":[{"name":"users","schema":"main"},{"name":"orders","schema":"main"},{"name":"logs","schema":"aux"},{"name":"users","schema":"Main"}]})"},
      {"tables_arguments_not_object", "db_list_tables", R"(["main"])",
       R"({"tables":[{"name":"users","schema":"main"},{"name":"orders","schema":"main"},{"name":"logs","schema":"aux"},{"name":"users","schema":"Main"}]})"},
      {"tables_unknown_schema", "db_list_tables", R"({"schema":"nope"})", R"({"tables":[]})"},
      {"describe", "db_describe_table", R"({"schema":"main","table":"users","extra":1})",
       R"({"columns":[{"data_type":"INTEGER","name":"id","native_type":"INTEGER","nullable":true,"primary_key":true},{"data_type":"TEXT","name":"name","native_type":"TEXT","nullable":false,"primary_key":false}],"name":"users","schema":"main"})"},
      {"describe_no_columns", "db_describe_table", R"({"schema":"aux","table":"logs"})",
       R"({"columns":[],"name":"logs","schema":"aux"})"},
      {"describe_nothing", "db_describe_table", "{}", "error: schema is required"},
      {"describe_null_arguments", "db_describe_table", "null", "error: schema is required"},
      {"describe_schema_only", "db_describe_table", R"({"schema":"main"})",
       "error: table is required"},
      {"describe_schema_number", "db_describe_table", R"({"schema":1,"table":"users"})",
       "error: schema is required"},
      {"describe_unknown_table", "db_describe_table", R"({"schema":"main","table":"Users"})",
       "error: unknown table main.Users; call db_refresh_schema if it was created recently"},
      {"describe_empty_schema", "db_describe_table", R"({"schema":"","table":"users"})",
       "error: unknown table .users; call db_refresh_schema if it was created recently"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(outcome(call(state, tc.tool, parse(tc.arguments))), tc.expected);
  }
}

TEST_F(catalog_tools, empty_catalog_lists_nothing) {
  EXPECT_EQ(outcome(call(empty, "db_list_schemas", json::Object{})), R"({"schemas":[]})");
  EXPECT_EQ(outcome(call(empty, "db_list_tables", json::Object{})), R"({"tables":[]})");
  EXPECT_EQ(outcome(call(empty, "db_describe_table", parse(R"({"schema":"main","table":"t"})"))),
            "error: unknown table main.t; call db_refresh_schema if it was created recently");
}

TEST(table_args, reads_schema_then_table) {
  struct Case {
    std::string_view name, arguments, expected;
  };
  const Case cases[] = {
      {"both", R"({"schema":"s","table":"t","x":1})", "s|t"},
      {"empty_strings_pass", R"({"schema":"","table":""})", "|"},
      {"neither", "{}", "error: schema is required"},
      {"schema_checked_first", R"({"table":5})", "error: schema is required"},
      {"schema_null", R"({"schema":null,"table":"t"})", "error: schema is required"},
      {"schema_number", R"({"schema":1,"table":"t"})", "error: schema is required"},
      {"schema_case", R"({"Schema":"s","table":"t"})", "error: schema is required"},
      {"table_missing", R"({"schema":"s"})", "error: table is required"},
      {"table_array", R"({"schema":"s","table":["t"]})", "error: table is required"},
      {"not_an_object", R"([["schema","s"]])", "error: schema is required"},
      {"null", "null", "error: schema is required"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const json::Value arguments = parse(tc.arguments);
    auto names = mcp::table_args(arguments);
    const std::string got = names ? std::string(names->schema) + "|" + std::string(names->table)
                                  : "error: " + names.error().message;
    EXPECT_EQ(got, tc.expected);
  }
}

// The table the arguments name, in the catalog as it is now.
Result<std::shared_ptr<const db::TableInfo>> get_table(const mcp::AppState& state,
                                                       const json::Value& arguments) {
  const mcp::Snapshot snapshot{state.catalog->read(), &state.database.dialect()};
  return mcp::get_table(snapshot, mcp::table_args(arguments));
}

TEST_F(catalog_tools, get_table_shares_the_snapshot_it_came_from) {
  auto table = get_table(state, parse(R"({"schema":"main","table":"users"})"));
  ASSERT_TRUE(table.has_value()) << table.error().message;
  EXPECT_EQ(**table, sample_catalog().tables[0]);
  // the snapshot's own entry, not a copy
  EXPECT_EQ(table->get(), &state.catalog->read()->tables[0]);

  // the table outlives a refresh that drops the snapshot it came from
  state.catalog->replace(db::Catalog{});
  EXPECT_EQ((*table)->columns.size(), 2u);
  EXPECT_EQ((*table)->columns[1].name, "name");

  auto gone = get_table(state, parse(R"({"schema":"main","table":"users"})"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message,
            "unknown table main.users; call db_refresh_schema if it was created recently");
  EXPECT_EQ(get_table(state, parse(R"({"table":"users"})")).error().message, "schema is required");
}

TEST(insert_rows, values_or_rows) {
  struct Case {
    std::string_view name, arguments, expected;  // rows as a JSON array
  };
  const Case cases[] = {
      {"values", R"({"values":{"a":1}})", R"([{"a":1}])"},
      {"values_win_over_rows", R"({"values":{"a":1},"rows":[{"b":2}]})", R"([{"a":1}])"},
      {"empty_values_object", R"({"values":{}})", R"([{}])"},
      {"rows", R"({"rows":[{"a":1},{"b":2,"a":3}]})", R"([{"a":1},{"a":3,"b":2}])"},
      {"empty_rows", R"({"rows":[]})", "[]"},
      {"values_array", R"({"values":[1],"rows":[{"a":1}]})", "error: values must be object"},
      {"values_null", R"({"values":null,"rows":[{"a":1}]})", "error: values must be object"},
      {"row_not_object", R"({"rows":[{"a":1},[2],3]})", "error: each row must be object"},
      {"row_null", R"({"rows":[null]})", "error: each row must be object"},
      {"rows_text", R"({"rows":"x"})", "error: values or rows is required"},
      {"rows_object", R"({"rows":{"a":1}})", "error: values or rows is required"},
      {"nothing", "{}", "error: values or rows is required"},
      {"not_an_object", "[1]", "error: values or rows is required"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const json::Value arguments = parse(tc.arguments);
    auto rows = mcp::insert_rows(arguments);
    std::string got;
    if (rows) {
      json::Array array;
      for (const json::Object* row : *rows) array.emplace_back(*row);
      got = json::write(json::Value(std::move(array)));
    } else {
      got = "error: " + rows.error().message;
    }
    EXPECT_EQ(got, tc.expected);
  }
}

// ---- on a real SQLite database ----

// A SQLite database in a temporary file, made with the C API so the tests
// do not depend on the service to create tables.
class sqlite_file {
 public:
  sqlite_file() {
    path_ = (std::filesystem::temp_directory_path() /
             ("quarrow_dispatch_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++) +
              ".db"))
                .string();
    std::filesystem::remove(path_);
  }
  ~sqlite_file() { std::filesystem::remove(path_); }

  void exec(const std::string& sql) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &handle), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(handle);
  }

  const std::string& path() const { return path_; }
  std::string url() const { return "sqlite://" + path_; }

 private:
  static inline int counter_ = 0;
  std::string path_;
};

class refresh : public ::testing::Test {
 protected:
  void SetUp() override {
    file.exec(
        "CREATE TABLE b (id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
        "CREATE TABLE a (x);");
    auto database = db::Database::connect(file.url());
    ASSERT_TRUE(database.has_value()) << database.error().message;
    state = std::make_unique<mcp::AppState>(mcp::AppState{
        *database,
        std::make_shared<mcp::SharedCatalog>(db::Catalog{{db::TableInfo{"old", "t", {}}}})});
  }

  sqlite_file file;
  std::unique_ptr<mcp::AppState> state;
};

TEST_F(refresh, replaces_the_catalog) {
  EXPECT_EQ(outcome(call(*state, "db_refresh_schema", parse(R"({"ignored":true})"))),
            R"({"refreshed":true,"table_count":2})");
  EXPECT_EQ(outcome(call(*state, "db_list_tables", json::Object{})),
            R"({"tables":[{"name":"a","schema":"main"},{"name":"b","schema":"main"}]})");
  EXPECT_EQ(
      outcome(call(*state, "db_describe_table", parse(R"({"schema":"main","table":"b"})"))),
      R"({"columns":[{"data_type":"INTEGER","name":"id","native_type":"INTEGER","nullable":true,"primary_key":true},)"
      R"({"data_type":"TEXT","name":"name","native_type":"TEXT","nullable":false,"primary_key":false}],"name":"b","schema":"main"})");

  file.exec("DROP TABLE a; DROP TABLE b;");
  EXPECT_EQ(outcome(call(*state, "db_refresh_schema", json::Value())),
            R"({"refreshed":true,"table_count":0})");
  EXPECT_EQ(outcome(call(*state, "db_list_schemas", json::Object{})), R"({"schemas":[]})");
}

TEST_F(refresh, failure_keeps_the_old_catalog) {
  ASSERT_EQ(outcome(call(*state, "db_refresh_schema", json::Object{})),
            R"({"refreshed":true,"table_count":2})");
  // overwrite the file under the open connections: the next read fails
  {
    std::ofstream out(file.path(), std::ios::binary | std::ios::trunc);
    out << std::string(8192, 'x');
  }
  const auto failed = call(*state, "db_refresh_schema", json::Object{});
  ASSERT_FALSE(failed.has_value()) << json::write(*failed);
  EXPECT_FALSE(failed.error().message.empty());
  EXPECT_EQ(outcome(call(*state, "db_list_tables", json::Object{})),
            R"({"tables":[{"name":"a","schema":"main"},{"name":"b","schema":"main"}]})");
}

mcp::Outcome handle(const mcp::AppState& state, std::string_view body) {
  return mcp::begin(state, body);
}

TEST_F(refresh, notification_runs_no_tool) {
  const mcp::Outcome answer =
      handle(*state, R"({"method":"tools/call","params":{"name":"db_refresh_schema"}})");
  const auto* answered = std::get_if<mcp::Answered>(&answer);
  ASSERT_NE(answered, nullptr);
  EXPECT_TRUE(std::holds_alternative<mcp::Accepted>(*answered));
  EXPECT_EQ(outcome(call(*state, "db_list_tables", json::Object{})),
            R"({"tables":[{"name":"t","schema":"old"}]})");
}

// A refresh waits for the database: the handler hands the call on, the
// runner reads the schema, and the response is written from what came back.
TEST_F(refresh, tools_call_waits_for_the_database) {
  mcp::Outcome answer =
      handle(*state, R"({"id":9,"method":"tools/call","params":{"name":"db_refresh_schema"}})");
  auto* pending = std::get_if<mcp::Pending>(&answer);
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(json::write(pending->id), "9");
  ASSERT_TRUE(std::holds_alternative<mcp::Inspect>(pending->work));
  // nothing ran yet: the catalog is the old one
  EXPECT_EQ(outcome(call(*state, "db_list_schemas", json::Object{})), R"({"schemas":["old"]})");

  std::promise<void> done;
  mcp::run(state->database, *pending, [&done] { done.set_value(); });
  done.get_future().get();
  const std::string body = mcp::complete(*state, std::move(*pending)).text();
  EXPECT_EQ(
      body,
      R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"refreshed\": true,\n  \"table_count\": 2\n}","type":"text"}],"isError":false,"structuredContent":{"refreshed":true,"table_count":2}}})");
}

// A select that needs the database is handed on as it is, not answered:
// its plan waits for the runner, and nothing has run; once the database has
// answered, the response is written from what came back.
TEST(dispatch, database_work_is_handed_on) {
  const mcp::AppState state{
      db::Database(db::Backend::Sqlite),
      std::make_shared<mcp::SharedCatalog>(db::Catalog{{db::TableInfo{
          "main", "users", {db::ColumnInfo{"id", "INTEGER", "INTEGER", true, true}}}}})};
  mcp::Outcome outcome = handle(
      state,
      R"({"id":"s","method":"tools/call","params":{"name":"db_select","arguments":{"schema":"main","table":"users","filters":{"id":4}}}})");
  auto* pending = std::get_if<mcp::Pending>(&outcome);
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(json::write(pending->id), R"("s")");
  auto* fetch = std::get_if<mcp::Fetch>(&pending->work);
  ASSERT_NE(fetch, nullptr);
  EXPECT_EQ(
      fetch->statement.sql,
      R"(SELECT CAST("id" AS INTEGER) AS "id" FROM "main"."users" WHERE "id" = ? LIMIT 100 OFFSET 0)");

  pending->returned = mcp::Returned(mcp::RowsAnswer{});
  EXPECT_EQ(
      mcp::complete(state, std::move(*pending)).text(),
      R"({"id":"s","jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"count\": 0,\n  \"rows\": []\n}","type":"text"}],"isError":false,"structuredContent":{"count":0,"rows":[]}}})");
}

TEST_F(refresh, every_listed_tool_is_dispatched) {
  for (const auto& tool : mcp::tools()) {
    SCOPED_TRACE(tool.name);
    const auto result = call(*state, tool.name, json::Object{});
    if (!result) {
      EXPECT_FALSE(result.error().message.starts_with("unknown tool: "));
    }
  }
}

}  // namespace
