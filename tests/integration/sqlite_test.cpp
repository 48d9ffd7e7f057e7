// The SQLite backend in the suite every backend runs: a file database made
// afresh for each test, so these cases run everywhere.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend_suite.hpp"
#include "db/database.hpp"
#include "db_support.hpp"
#include "json/value.hpp"
#include "support/process.hpp"

namespace {

// The library itself on the same file, for fixtures and for looking behind
// the backend.
class Admin {
 public:
  // `url` is "sqlite:{path}?mode=rwc".
  explicit Admin(const std::string& url) {
    const std::string path = url.substr(7, url.find('?') - 7);
    ok_ = sqlite3_open(path.c_str(), &db_) == SQLITE_OK;
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Admin() { sqlite3_close(db_); }
  bool ok() const { return ok_; }
  std::string message() const { return sqlite3_errmsg(db_); }

  // Runs one or more statements; returns the first value of the last row.
  std::string run(const std::string& sql) {
    std::string out;
    char* error = nullptr;
    const int rc = sqlite3_exec(
        db_, sql.c_str(),
        [](void* to, int, char** values, char**) {
          *static_cast<std::string*>(to) = values[0] ? values[0] : "";
          return 0;
        },
        &out, &error);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (error ? error : "");
    sqlite3_free(error);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
  bool ok_ = false;
};

struct SqliteTraits {
  static constexpr db::Backend backend = db::Backend::Sqlite;
  static constexpr const char* url_var = "(a temporary file)";
  std::string url() const {
    return dir.path().empty() ? "" : "sqlite:" + (dir.path() / "t.db").string() + "?mode=rwc";
  }
  using Admin = ::Admin;
  static constexpr const char* fixture_sql =
      "CREATE TABLE pairs (a INTEGER, b TEXT, note TEXT, PRIMARY KEY (a, b));"
      "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, score REAL);"
      "INSERT INTO users (name, score) VALUES ('ann', 1.5), ('bob', NULL);";
  static constexpr std::string_view pairs = "pairs";

  static db::Statement add(int a, std::string b) {
    return {R"(INSERT INTO "main"."pairs" ("a","b") VALUES (?,?))", {a, std::move(b)}};
  }
  static db::Statement touch(std::string note) {
    return {R"(UPDATE "main"."pairs" SET "note" = ?)", {std::move(note)}};
  }
  static db::Statement delete_none() {
    return {R"(DELETE FROM "main"."pairs" WHERE "a" = 99)", {}};
  }
  static constexpr const char* duplicate_pair =
      "error returned from database: (code: 1555) UNIQUE constraint failed: pairs.a, pairs.b";

  static std::vector<backend_suite::ExecuteCase> execute_cases() {
    return {
        {"update_all", {R"(UPDATE "main"."users" SET "score" = ?)", {2}}, 2},
        // The value is already 2: the row still counts as changed.
        {"update_same_value",
         {R"(UPDATE "main"."users" SET "score" = ? WHERE "id" = ?)", {2, 1}},
         1},
        {"update_none", {R"(UPDATE "main"."users" SET "score" = ? WHERE "id" = ?)", {2, 77}}, 0},
        {"delete_one", {R"(DELETE FROM "main"."users" WHERE "name" = ?)", {"bob"}}, 1},
        {"no_params", {R"(DELETE FROM "main"."pairs")", {}}, 0},
        // A read changes nothing, whatever the statement before it changed.
        {"select_after_delete", {R"(SELECT * FROM "main"."users")", {}}, 0},
    };
  }
  static constexpr const char* count_scored = "SELECT count(*) FROM users WHERE score = 2";

  static constexpr bool server = false;
  // counts to two billion, step by step
  static db::Statement busy() {
    return {
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000000000) "
        "SELECT count(*) AS v FROM n",
        {}};
  }
  static constexpr const char* cancelled = "error returned from database: (code: 9) interrupted";
  // a column of no table reads as bytes, in Base64
  static db::Statement quick() { return {"SELECT 'ok' AS v", {}}; }
  static constexpr const char* quick_value = R"({"v":"b2s="})";

  support::TempDir dir;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Sqlite, BackendTest, SqliteTraits);
INSTANTIATE_TYPED_TEST_SUITE_P(Sqlite, OpenTest, SqliteTraits);

// Concurrent writes commit in groups sharing one transaction; each caller
// must still get what the same write alone would give, and nothing is
// reported before it is stored.
class SqliteGroupCommit : public ::testing::Test {
 protected:
  static constexpr int writers = 16;

  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    url_ = "sqlite:" + (dir_.path() / "g.db").string() + "?mode=rwc";
    admin_ = std::make_unique<Admin>(url_);
    ASSERT_TRUE(admin_->ok()) << admin_->message();
    admin_->run(
        "CREATE TABLE parents (id INTEGER PRIMARY KEY);"
        "INSERT INTO parents VALUES (1);"
        "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE,"
        "  qty INTEGER CHECK (qty >= 0),"
        "  parent INTEGER REFERENCES parents (id) DEFERRABLE INITIALLY DEFERRED);"
        "INSERT INTO items (name, qty, parent) VALUES ('taken', 0, 1);");
    auto db = db::Database::connect(
        url_, db_support::small_pool(writers, std::chrono::milliseconds(30000)));
    ASSERT_TRUE(db.has_value()) << db.error().message;
    db_.emplace(std::move(*db));
    auto catalog = db::inspect_blocking(*db_);
    ASSERT_TRUE(catalog.has_value()) << catalog.error().message;
    const db::TableInfo* items = db_support::find_table(*catalog, "main", "items");
    ASSERT_NE(items, nullptr);
    items_ = *items;
  }

  static db::Statement add(json::Value name, int qty, int parent) {
    return {R"(INSERT INTO "main"."items" ("name","qty","parent") VALUES (?,?,?) RETURNING *)",
            {std::move(name), qty, parent}};
  }

  support::TempDir dir_;
  std::string url_;
  std::unique_ptr<Admin> admin_;
  std::optional<db::Database> db_;
  db::TableInfo items_;
};

// Every kind of write, from many writers at once. Names starting "ok-" must
// be stored, "bad-" never; "kept-" is what SQLite keeps of an OR FAIL
// statement that failed on its second row, as it keeps it outside a
// transaction.
TEST_F(SqliteGroupCommit, each_writer_gets_its_own_answer) {
  constexpr int calls = 24;
  const std::string unique =
      "error returned from database: (code: 2067) UNIQUE constraint "
      "failed: items.name";
  const std::string deferred_fk =
      "error returned from database: (code: 787) FOREIGN KEY constraint failed";
  struct Case {
    std::string_view name;
    // The write of call `id`; its answer, an error message or "" for success.
    enum Kind { Insert, Execute, Transaction } kind;
    std::function<std::vector<db::Statement>(const std::string& id)> statements;
    std::string error;
    std::vector<std::uint64_t> counts;  // of a transaction; or rows changed
    bool stores;                        // leaves its "ok-" or "kept-" row
  };
  const std::vector<Case> cases = {
      {"insert",
       Case::Insert,
       [](const std::string& id) { return std::vector{add("ok-" + id, 1, 1)}; },
       "",
       {1},
       true},
      {"insert_duplicate",
       Case::Insert,
       [](const std::string&) { return std::vector{add("taken", 1, 1)}; },
       unique,
       {},
       false},
      {"insert_null",
       Case::Insert,
       [](const std::string&) { return std::vector{add(nullptr, 1, 1)}; },
       "error returned from database: (code: 1299) NOT NULL constraint failed: items.name",
       {},
       false},
      {"insert_check",
       Case::Insert,
       [](const std::string& id) { return std::vector{add("bad-" + id, -1, 1)}; },
       "error returned from database: (code: 275) CHECK constraint failed: qty >= 0",
       {},
       false},
      {"insert_deferred_fk",
       Case::Insert,
       [](const std::string& id) { return std::vector{add("bad-" + id, 1, 999)}; },
       deferred_fk,
       {},
       false},
      {"update",
       Case::Execute,
       [](const std::string&) {
         return std::vector<db::Statement>{
             {R"(UPDATE "main"."items" SET "qty" = "qty" + 1 WHERE "name" = ?)", {"taken"}}};
       },
       "",
       {1},
       false},
      // Ends the whole transaction: the other members must not notice.
      {"rollback_conflict",
       Case::Execute,
       [](const std::string& id) {
         return std::vector<db::Statement>{
             {"INSERT OR ROLLBACK INTO items (name, qty, parent) VALUES (?, 1, 1), ('taken', 1, 1)",
              {"bad-" + id}}};
       },
       unique,
       {},
       false},
      {"fail_conflict",
       Case::Execute,
       [](const std::string& id) {
         return std::vector<db::Statement>{
             {"INSERT OR FAIL INTO items (name, qty, parent) VALUES (?, 1, 1), ('taken', 1, 1)",
              {"kept-" + id}}};
       },
       unique,
       {},
       true},
      {"transaction",
       Case::Transaction,
       [](const std::string& id) {
         return std::vector<db::Statement>{
             add("ok-" + id, 1, 1),
             {R"(UPDATE "main"."items" SET "qty" = 5 WHERE "name" = ?)", {"ok-" + id}},
             {R"(DELETE FROM "main"."items" WHERE "name" = 'none')", {}}};
       },
       "",
       {1, 1, 0},
       true},
      {"transaction_unique",
       Case::Transaction,
       [](const std::string& id) {
         return std::vector<db::Statement>{add("bad-" + id, 1, 1), add("taken", 1, 1)};
       },
       unique,
       {},
       false},
      {"transaction_deferred_fk",
       Case::Transaction,
       [](const std::string& id) {
         return std::vector<db::Statement>{add("bad-" + id, 1, 999), add("bad2-" + id, 1, 1)};
       },
       deferred_fk,
       {},
       false},
      // Not grouped: a stray BEGIN and a transaction holding its own COMMIT
      // run alone, with what they do alone (that COMMIT stores the insert,
      // then the transaction's own end fails).
      {"stray_begin",
       Case::Execute,
       [](const std::string&) {
         return std::vector<db::Statement>{{"BEGIN", {}}};
       },
       "",
       {0},
       false},
      {"transaction_with_commit",
       Case::Transaction,
       [](const std::string& id) {
         return std::vector<db::Statement>{add("kept-" + id, 1, 1), {"COMMIT", {}}};
       },
       "error returned from database: (code: 1) cannot commit - no transaction is active",
       {},
       true},
  };

  // answers[writer][call]: the error message, or "" with the counts.
  struct Answer {
    std::string error;
    std::vector<std::uint64_t> counts;
    std::string returned_name;
  };
  std::vector<std::vector<Answer>> answers(writers, std::vector<Answer>(calls));
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < calls; ++i) {
          const Case& c = cases[(w + i) % cases.size()];
          const std::string id = std::to_string(w) + "-" + std::to_string(i);
          auto statements = c.statements(id);
          Answer& a = answers[w][i];
          if (c.kind == Case::Insert) {
            auto r = db_support::insert(*db_, statements[0], items_);
            if (!r) {
              a.error = r.error().message;
              continue;
            }
            a.counts = {r->rows_affected};
            if (r->rows.size() == 1 && r->rows[0].find("name") != nullptr &&
                r->rows[0].find("name")->if_string() != nullptr) {
              a.returned_name = *r->rows[0].find("name")->if_string();
            }
          } else if (c.kind == Case::Execute) {
            auto r = db_support::execute(*db_, statements[0]);
            if (r)
              a.counts = {*r};
            else
              a.error = r.error().message;
          } else {
            auto r = db_support::transaction(*db_, std::move(statements));
            if (r)
              a.counts = *r;
            else
              a.error = r.error().message;
          }
        }
      });
    }
  }

  std::vector<int> per_case(cases.size(), 0);
  for (int w = 0; w < writers; ++w) {
    for (int i = 0; i < calls; ++i) {
      const std::size_t k = (w + i) % cases.size();
      const Case& c = cases[k];
      const std::string id = std::to_string(w) + "-" + std::to_string(i);
      SCOPED_TRACE(std::string(c.name) + " " + id);
      ++per_case[k];
      const Answer& a = answers[w][i];
      EXPECT_EQ(a.error, c.error);
      if (c.error.empty()) {
        EXPECT_EQ(a.counts, c.counts);
      }
      if (c.kind == Case::Insert && c.error.empty()) {
        EXPECT_EQ(a.returned_name, "ok-" + id);
      }
      const std::string stored = admin_->run("SELECT count(*) FROM items WHERE name IN ('ok-" + id +
                                             "', 'kept-" + id + "')");
      EXPECT_EQ(stored, c.stores ? "1" : "0");
    }
  }
  auto count_of = [&](std::string_view name) {
    for (std::size_t k = 0; k < cases.size(); ++k) {
      if (cases[k].name == name) return per_case[k];
    }
    return 0;
  };
  EXPECT_EQ(admin_->run("SELECT count(*) FROM items WHERE name LIKE 'bad%'"), "0");
  EXPECT_EQ(admin_->run("SELECT qty FROM items WHERE name = 'taken'"),
            std::to_string(count_of("update")));
  EXPECT_EQ(admin_->run("SELECT count(*) FROM items WHERE name LIKE 'ok-%'"),
            std::to_string(count_of("insert") + count_of("transaction")));
  EXPECT_EQ(admin_->run("SELECT count(*) FROM items WHERE qty = 5"),
            std::to_string(count_of("transaction")));
}

// A COMMIT that fails fails every write of its group, and none is stored: a
// reader holding its lock keeps the journal from being committed until the
// busy timeout ends.
TEST_F(SqliteGroupCommit, failed_commit_fails_every_member) {
  constexpr int writes = 6;
  admin_->run("BEGIN; SELECT count(*) FROM items;");
  std::vector<Result<support::Inserted>> results(writes);
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < writes; ++w) {
      threads.emplace_back([&, w] {
        results[w] = db_support::insert(*db_, add("ok-" + std::to_string(w), 1, 1), items_);
      });
    }
  }
  admin_->run("COMMIT");
  for (int w = 0; w < writes; ++w) {
    SCOPED_TRACE(w);
    ASSERT_FALSE(results[w].has_value());
    EXPECT_EQ(results[w].error().message,
              "error returned from database: (code: 5) database is locked");
  }
  EXPECT_EQ(admin_->run("SELECT count(*) FROM items"), "1");
  // The connections are usable again once the reader has gone.
  auto after = db_support::insert(*db_, add("ok-after", 1, 1), items_);
  ASSERT_TRUE(after.has_value()) << after.error().message;
  EXPECT_EQ(admin_->run("SELECT count(*) FROM items"), "2");
}

}  // namespace
