#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "run_tool.hpp"
#include "support/json_text.hpp"

namespace {

using support::J;

using Flow = std::string_view;  // the tool's name

// The data tools against an in-memory SQLite database shared by the pool's
// connections.
class flows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::Database::connect("sqlite::memory:");
    ASSERT_TRUE(db.has_value()) << db.error().message;
    state_.emplace(mcp::AppState{*db, std::make_shared<mcp::SharedCatalog>(db::Catalog{})});
    exec(R"(CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, price REAL,
                                at DATETIME, flag BOOLEAN))");
    exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
    auto catalog = db::inspect_blocking(state_->database);
    ASSERT_TRUE(catalog.has_value()) << catalog.error().message;
    state_->catalog->replace(std::move(*catalog));
  }

  void exec(std::string sql) {
    std::promise<Result<std::uint64_t>> p;
    auto f = p.get_future();
    state_->database.execute(
        db::Statement{std::move(sql), {}},
        [p = std::move(p)](Result<std::uint64_t> r) mutable { p.set_value(std::move(r)); });
    auto r = f.get();
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }

  // Runs a tool to completion; a second completion would break the promise.
  Result<json::Value> run(Flow flow, std::string_view args) {
    return support::run_tool(*state_, flow, J(args));
  }

  json::Value ok(Flow flow, std::string_view args) {
    auto r = run(flow, args);
    EXPECT_TRUE(r.has_value()) << args << ": " << r.error().message;
    return r ? *r : json::Value();
  }

  json::Value all(std::string_view table) {
    return ok("db_select", R"({"schema": "main", "table": ")" + std::string(table) +
                               R"(", "order_by": [{"column": "id"}]})");
  }

  std::optional<mcp::AppState> state_;
};

TEST_F(flows, insert_then_select_typed_rows) {
  EXPECT_EQ(ok("db_insert", R"({"schema": "main", "table": "items", "rows": [
                {"id": 1, "name": "a", "price": 1.5, "at": 100, "flag": true},
                {"id": 2, "name": "b", "price": 2, "at": 20, "flag": false}]})"),
            J(R"({"rows": [{"at": "100", "flag": true, "id": 1, "name": "a", "price": 1.5},
                           {"at": "20", "flag": false, "id": 2, "name": "b", "price": 2.0}],
                  "rows_affected": 2})"));
  EXPECT_EQ(
      ok("db_insert",
         R"({"schema": "main", "table": "items", "values": {"id": 3, "name": "c", "at": 3}})"),
      J(R"({"rows": [{"at": "3", "flag": null, "id": 3, "name": "c", "price": null}], "rows_affected": 1})"));

  EXPECT_EQ(
      ok("db_select", R"({"schema": "main", "table": "items", "columns": ["name", "id", "name"],
                                "filters": {"price": {"gte": 1.5}}, "order_by": [{"column": "name", "direction": "desc"}]})"),
      J(R"({"count": 2, "rows": [{"id": 2, "name": "b"}, {"id": 1, "name": "a"}]})"));
  EXPECT_EQ(
      ok("db_select", R"({"schema": "main", "table": "items", "columns": ["id"], "limit": 0})"),
      J(R"({"count": 0, "rows": []})"));
  EXPECT_EQ(ok("db_select", R"({"schema": "main", "table": "items", "columns": ["id"],
                                "order_by": [{"column": "id"}], "limit": 1, "offset": 1})"),
            J(R"({"count": 1, "rows": [{"id": 2}]})"));
  // DATETIME holds the integers 100, 20, 3; they come back as text but sort
  // by their stored value.
  EXPECT_EQ(
      ok("db_select", R"({"schema": "main", "table": "items", "columns": ["id", "at"],
                                "order_by": [{"column": "at"}]})"),
      J(R"({"count": 3, "rows": [{"at": "3", "id": 3}, {"at": "20", "id": 2}, {"at": "100", "id": 1}]})"));
}

TEST_F(flows, update_and_delete) {
  ok("db_insert", R"({"schema": "main", "table": "items", "rows": [
       {"id": 1, "name": "a"}, {"id": 2, "name": "b"}, {"id": 3, "name": "c"}]})");
  EXPECT_EQ(ok("db_update", R"({"schema": "main", "table": "items", "values": {"price": 9.5},
                                "filters": {"id": {"in": [1, 3, 7]}}})"),
            J(R"({"rows_affected": 2})"));
  EXPECT_EQ(
      ok("db_update",
         R"({"schema": "main", "table": "items", "values": {"name": "z"}, "filters": {"id": 99}})"),
      J(R"({"rows_affected": 0})"));
  // Entries without their own allow_all inherit the top-level one.
  EXPECT_EQ(ok("db_update", R"({"schema": "main", "table": "items", "allow_all": true, "updates": [
                                  {"values": {"flag": true}},
                                  {"values": {"name": "bb"}, "filters": {"id": 2}, "schema": "x", "table": "y"}]})"),
            J(R"({"operations": [3, 1], "rows_affected": 4})"));
  EXPECT_EQ(ok("db_delete", R"({"schema": "main", "table": "items", "filters": {"price": null}})"),
            J(R"({"rows_affected": 1})"));
  EXPECT_EQ(
      all("items"),
      J(R"({"count": 2, "rows": [{"at": null, "flag": true, "id": 1, "name": "a", "price": 9.5},
                                       {"at": null, "flag": true, "id": 3, "name": "c", "price": 9.5}]})"));
  EXPECT_EQ(ok("db_delete", R"({"schema": "main", "table": "items", "allow_all": true})"),
            J(R"({"rows_affected": 2})"));
}

TEST_F(flows, batches_are_all_or_nothing) {
  ok("db_insert",
     R"({"schema": "main", "table": "items", "rows": [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}]})");
  const json::Value before = all("items");

  // The second entry breaks NOT NULL in the database: the first is undone.
  auto batch = run("db_update", R"({"schema": "main", "table": "items", "updates": [
                     {"values": {"name": "changed"}, "filters": {"id": 1}},
                     {"values": {"name": null}, "filters": {"id": 2}}]})");
  ASSERT_FALSE(batch.has_value());
  EXPECT_NE(batch.error().message.find("NOT NULL"), std::string::npos) << batch.error().message;
  EXPECT_EQ(all("items"), before);

  auto tx = run("db_transaction", R"({"operations": [
                  {"schema": "main", "table": "notes", "operation": "insert", "values": {"id": 1, "body": "x"}},
                  {"schema": "main", "table": "items", "operation": "insert", "values": {"id": 1, "name": "dup"}},
                  {"schema": "main", "table": "items", "operation": "delete", "allow_all": true}]})");
  ASSERT_FALSE(tx.has_value());
  EXPECT_EQ(all("items"), before);
  EXPECT_EQ(all("notes"), J(R"({"count": 0, "rows": []})"));
}

TEST_F(flows, transaction_commits_every_operation) {
  EXPECT_EQ(ok("db_transaction", R"({"operations": [
                  {"schema": "main", "table": "items", "operation": "insert",
                   "rows": [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}, {"id": 3, "name": "c"}]},
                  {"schema": "main", "table": "notes", "operation": "insert", "values": {"id": 7, "body": "n"}},
                  {"schema": "main", "table": "items", "operation": "update", "values": {"price": 1},
                   "filters": {"id": {"gte": 2}}},
                  {"schema": "main", "table": "items", "operation": "update", "values": {"price": 2},
                   "filters": {"id": 42}},
                  {"schema": "main", "table": "items", "operation": "delete", "filters": {"id": 1}}]})"),
            J(R"({"committed": true, "operations": [3, 1, 2, 0, 1], "rows_affected": 7})"));
  EXPECT_EQ(
      all("items"),
      J(R"({"count": 2, "rows": [{"at": null, "flag": null, "id": 2, "name": "b", "price": 1.0},
                                       {"at": null, "flag": null, "id": 3, "name": "c", "price": 1.0}]})"));
  EXPECT_EQ(all("notes"), J(R"({"count": 1, "rows": [{"body": "n", "id": 7}]})"));
}

}  // namespace
