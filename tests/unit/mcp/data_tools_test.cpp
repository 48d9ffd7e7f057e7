#include "mcp/data_tools.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "mcp/schema_tools.hpp"
#include "support/json_text.hpp"

namespace {

using support::J;

using Flow = void (*)(const mcp::AppState&, const json::Value&, mcp::ToolDone);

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

  // Runs a flow to completion; a second call of `done` would break the promise.
  Result<json::Value> run(Flow flow, std::string_view args) {
    std::promise<Result<json::Value>> p;
    auto f = p.get_future();
    flow(*state_, J(args),
         [p = std::move(p)](Result<json::Value> r) mutable { p.set_value(std::move(r)); });
    return f.get();
  }

  json::Value ok(Flow flow, std::string_view args) {
    auto r = run(flow, args);
    EXPECT_TRUE(r.has_value()) << args << ": " << r.error().message;
    return r ? *r : json::Value();
  }

  std::string error(Flow flow, std::string_view args) {
    auto r = run(flow, args);
    if (r) {
      ADD_FAILURE() << args << ": expected an error, got " << json::write(*r);
      return {};
    }
    return r.error().message;
  }

  json::Value all(std::string_view table) {
    return ok(mcp::select, R"({"schema": "main", "table": ")" + std::string(table) +
                               R"(", "order_by": [{"column": "id"}]})");
  }

  std::optional<mcp::AppState> state_;
};

TEST_F(flows, insert_then_select_typed_rows) {
  EXPECT_EQ(ok(mcp::insert, R"({"schema": "main", "table": "items", "rows": [
                {"id": 1, "name": "a", "price": 1.5, "at": 100, "flag": true},
                {"id": 2, "name": "b", "price": 2, "at": 20, "flag": false}]})"),
            J(R"({"rows": [{"at": "100", "flag": true, "id": 1, "name": "a", "price": 1.5},
                           {"at": "20", "flag": false, "id": 2, "name": "b", "price": 2.0}],
                  "rows_affected": 2})"));
  EXPECT_EQ(
      ok(mcp::insert,
         R"({"schema": "main", "table": "items", "values": {"id": 3, "name": "c", "at": 3}})"),
      J(R"({"rows": [{"at": "3", "flag": null, "id": 3, "name": "c", "price": null}], "rows_affected": 1})"));

  EXPECT_EQ(
      ok(mcp::select, R"({"schema": "main", "table": "items", "columns": ["name", "id", "name"],
                                "filters": {"price": {"gte": 1.5}}, "order_by": [{"column": "name", "direction": "desc"}]})"),
      J(R"({"count": 2, "rows": [{"id": 2, "name": "b"}, {"id": 1, "name": "a"}]})"));
  EXPECT_EQ(
      ok(mcp::select, R"({"schema": "main", "table": "items", "columns": ["id"], "limit": 0})"),
      J(R"({"count": 0, "rows": []})"));
  EXPECT_EQ(ok(mcp::select, R"({"schema": "main", "table": "items", "columns": ["id"],
                                "order_by": [{"column": "id"}], "limit": 1, "offset": 1})"),
            J(R"({"count": 1, "rows": [{"id": 2}]})"));
  // DATETIME holds the integers 100, 20, 3; they come back as text but sort
  // by their stored value.
  EXPECT_EQ(
      ok(mcp::select, R"({"schema": "main", "table": "items", "columns": ["id", "at"],
                                "order_by": [{"column": "at"}]})"),
      J(R"({"count": 3, "rows": [{"at": "3", "id": 3}, {"at": "20", "id": 2}, {"at": "100", "id": 1}]})"));
}

TEST_F(flows, argument_errors_before_the_database) {
  struct Case {
    std::string_view name;
    Flow flow;
    std::string_view args, message;
  };
  const Case cases[] = {
      {"select_unknown_table", mcp::select, R"({"schema": "main", "table": "Items"})",
       "unknown table main.Items; call db_refresh_schema if it was created recently"},
      {"select_no_schema", mcp::select, R"({"table": "items"})", "schema is required"},
      {"select_columns_null", mcp::select,
       R"({"schema": "main", "table": "items", "columns": null})", "columns must be an array"},
      {"select_direction", mcp::select,
       R"({"schema": "main", "table": "items", "order_by": [{"column": "id", "direction": "DESC"}]})",
       "direction must be asc or desc"},
      {"insert_no_rows", mcp::insert, R"({"schema": "main", "table": "items", "rows": []})",
       "rows cannot be empty"},
      {"insert_values_not_object", mcp::insert,
       R"({"schema": "main", "table": "items", "values": [1]})", "values must be object"},
      {"insert_unknown_column", mcp::insert,
       R"({"schema": "main", "table": "items", "values": {"id": 9, "nope": 1}})",
       "unknown column nope on main.items"},
      {"update_updates_null", mcp::update,
       R"({"schema": "main", "table": "items", "updates": null})", "updates must be array"},
      {"update_updates_empty", mcp::update,
       R"({"schema": "main", "table": "items", "updates": []})", "updates cannot be empty"},
      {"update_entry_not_object", mcp::update,
       R"({"schema": "main", "table": "items", "allow_all": true, "updates": [{"values": {"name": "x"}}, 1]})",
       "values must be object"},
      {"update_own_allow_all_kept", mcp::update,
       R"({"schema": "main", "table": "items", "allow_all": true,
           "updates": [{"values": {"name": "x"}}, {"values": {"name": "y"}, "allow_all": false}]})",
       "empty filters require allow_all=true"},
      {"update_filters_array", mcp::update,
       R"({"schema": "main", "table": "items", "values": {"name": "x"}, "filters": [{"id": 1}]})",
       "empty filters require allow_all=true"},
      {"delete_no_filters", mcp::delete_, R"({"schema": "main", "table": "items", "filters": {}})",
       "empty filters require allow_all=true"},
      {"tx_absent", mcp::transaction, "{}", "operations must be array"},
      {"tx_object", mcp::transaction, R"({"operations": {}})", "operations must be array"},
      {"tx_empty", mcp::transaction, R"({"operations": []})", "operations cannot be empty"},
      {"tx_not_object", mcp::transaction, R"({"operations": [1]})", "schema is required"},
      {"tx_no_operation", mcp::transaction,
       R"({"operations": [{"schema": "main", "table": "items", "values": {"id": 1}}]})",
       "operation is required"},
      {"tx_upper_case", mcp::transaction,
       R"({"operations": [{"schema": "main", "table": "items", "operation": "INSERT", "values": {"id": 1}}]})",
       "unsupported transaction operation INSERT"},
      {"tx_table_first", mcp::transaction,
       R"({"operations": [{"schema": "main", "table": "gone", "operation": "upsert"}]})",
       "unknown table main.gone; call db_refresh_schema if it was created recently"},
      {"tx_second_of_three", mcp::transaction,
       R"({"operations": [
           {"schema": "main", "table": "items", "operation": "insert", "values": {"id": 50, "name": "n"}},
           {"schema": "main", "table": "items", "operation": "delete"},
           {"schema": "main", "table": "notes", "operation": "insert", "values": {"id": 1, "body": "b"}}]})",
       "empty filters require allow_all=true"},
      {"tx_updates_not_read", mcp::transaction,
       R"({"operations": [{"schema": "main", "table": "items", "operation": "update",
                           "updates": [{"values": {"name": "x"}, "filters": {"id": 1}}]}]})",
       "values must be object"},
  };
  ok(mcp::insert, R"({"schema": "main", "table": "items", "values": {"id": 1, "name": "a"}})");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(error(tc.flow, tc.args), tc.message);
  }
  // Nothing above reached the database.
  EXPECT_EQ(
      all("items"),
      J(R"({"count": 1, "rows": [{"at": null, "flag": null, "id": 1, "name": "a", "price": null}]})"));
  EXPECT_EQ(all("notes"), J(R"({"count": 0, "rows": []})"));
}

TEST_F(flows, update_and_delete) {
  ok(mcp::insert, R"({"schema": "main", "table": "items", "rows": [
       {"id": 1, "name": "a"}, {"id": 2, "name": "b"}, {"id": 3, "name": "c"}]})");
  EXPECT_EQ(ok(mcp::update, R"({"schema": "main", "table": "items", "values": {"price": 9.5},
                                "filters": {"id": {"in": [1, 3, 7]}}})"),
            J(R"({"rows_affected": 2})"));
  EXPECT_EQ(
      ok(mcp::update,
         R"({"schema": "main", "table": "items", "values": {"name": "z"}, "filters": {"id": 99}})"),
      J(R"({"rows_affected": 0})"));
  // Entries without their own allow_all inherit the top-level one.
  EXPECT_EQ(ok(mcp::update, R"({"schema": "main", "table": "items", "allow_all": true, "updates": [
                                  {"values": {"flag": true}},
                                  {"values": {"name": "bb"}, "filters": {"id": 2}, "schema": "x", "table": "y"}]})"),
            J(R"({"operations": [3, 1], "rows_affected": 4})"));
  EXPECT_EQ(ok(mcp::delete_, R"({"schema": "main", "table": "items", "filters": {"price": null}})"),
            J(R"({"rows_affected": 1})"));
  EXPECT_EQ(
      all("items"),
      J(R"({"count": 2, "rows": [{"at": null, "flag": true, "id": 1, "name": "a", "price": 9.5},
                                       {"at": null, "flag": true, "id": 3, "name": "c", "price": 9.5}]})"));
  EXPECT_EQ(ok(mcp::delete_, R"({"schema": "main", "table": "items", "allow_all": true})"),
            J(R"({"rows_affected": 2})"));
}

TEST_F(flows, batches_are_all_or_nothing) {
  ok(mcp::insert,
     R"({"schema": "main", "table": "items", "rows": [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}]})");
  const json::Value before = all("items");

  // The second entry breaks NOT NULL in the database: the first is undone.
  auto batch = run(mcp::update, R"({"schema": "main", "table": "items", "updates": [
                     {"values": {"name": "changed"}, "filters": {"id": 1}},
                     {"values": {"name": null}, "filters": {"id": 2}}]})");
  ASSERT_FALSE(batch.has_value());
  EXPECT_NE(batch.error().message.find("NOT NULL"), std::string::npos) << batch.error().message;
  EXPECT_EQ(all("items"), before);

  auto tx = run(mcp::transaction, R"({"operations": [
                  {"schema": "main", "table": "notes", "operation": "insert", "values": {"id": 1, "body": "x"}},
                  {"schema": "main", "table": "items", "operation": "insert", "values": {"id": 1, "name": "dup"}},
                  {"schema": "main", "table": "items", "operation": "delete", "allow_all": true}]})");
  ASSERT_FALSE(tx.has_value());
  EXPECT_EQ(all("items"), before);
  EXPECT_EQ(all("notes"), J(R"({"count": 0, "rows": []})"));
}

TEST_F(flows, transaction_commits_every_operation) {
  EXPECT_EQ(ok(mcp::transaction, R"({"operations": [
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

namespace {

// Tasks handed back by the database layer, run when the test says so.
class ManualExecutor {
 public:
  mcp::Resume resume() {
    return [this](mcp::Task task) {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      posted_.notify_all();
    };
  }
  // Waits for the one task of a call and runs it on the calling thread.
  bool run_one() {
    std::unique_lock lock(mutex_);
    if (!posted_.wait_for(lock, std::chrono::seconds(10), [&] { return !tasks_.empty(); }))
      return false;
    mcp::Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<mcp::Task> tasks_;
};

TEST_F(flows, database_results_are_shaped_on_the_request_executor) {
  struct Case {
    std::string_view name;
    Flow flow;
    std::string_view args;
    bool fails;
  };
  const Case cases[] = {
      {"select", mcp::select, R"({"schema": "main", "table": "notes"})", false},
      {"insert", mcp::insert,
       R"({"schema": "main", "table": "notes", "values": {"id": 1, "body": "a"}})", false},
      {"update", mcp::update,
       R"({"schema": "main", "table": "notes", "values": {"body": "b"}, "allow_all": true})",
       false},
      {"batch_update", mcp::update,
       R"({"schema": "main", "table": "notes", "updates": [{"values": {"body": "c"}, "filters": {"id": 1}}]})",
       false},
      {"transaction", mcp::transaction,
       R"({"operations": [{"operation": "delete", "schema": "main", "table": "notes", "filters": {"id": 1}}]})",
       false},
      {"delete", mcp::delete_, R"({"schema": "main", "table": "notes", "allow_all": true})", false},
      {"refresh", mcp::refresh_schema, "{}", false},
      // a failure from the database is handed back the same way
      {"failed_insert", mcp::insert, R"({"schema": "main", "table": "notes", "values": {"id": 2}})",
       true},
  };
  ManualExecutor executor;
  mcp::AppState request = *state_;
  request.resume = executor.resume();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> called = false;
    std::thread::id shaped_on;
    Result<json::Value> result;
    c.flow(request, J(c.args), [&](Result<json::Value> r) {
      shaped_on = std::this_thread::get_id();
      result = std::move(r);
      called = true;
    });
    // the pool thread only posts: nothing is answered before the task runs
    ASSERT_TRUE(executor.run_one()) << "no task was handed back";
    ASSERT_TRUE(called);
    EXPECT_EQ(shaped_on, std::this_thread::get_id());
    EXPECT_EQ(result.has_value(), !c.fails)
        << (result ? json::write(*result) : result.error().message);
  }
}

}  // namespace
