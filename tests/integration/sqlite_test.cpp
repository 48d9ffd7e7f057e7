// The SQLite backend in the suite every backend runs: a file database made
// afresh for each test, so these cases run everywhere.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "backend_suite.hpp"
#include "db/database.hpp"
#include "db_support.hpp"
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

  support::TempDir dir;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Sqlite, BackendTest, SqliteTraits);
INSTANTIATE_TYPED_TEST_SUITE_P(Sqlite, OpenTest, SqliteTraits);

}  // namespace
