#include "db/database.hpp"

#include <gtest/gtest.h>

#include "blocking.hpp"

namespace {

using testing_db::wait_for;

TEST(database_test, connect_chooses_the_backend_by_prefix) {
  struct Case {
    std::string name, url;
  };
  const Case refused[] = {
      {"capitals", "SQLITE::memory:"},
      {"leading_blank", " sqlite::memory:"},
      {"postgres_without_colon", "postgres//127.0.0.1/x"},
      {"postgresql_without_colon", "postgresql"},
      {"short_sqlite", "sqlite"},
      {"short_mysql", "mysql"},
      {"other_scheme", "mariadb://127.0.0.1/x"},
      {"file_url", "file:data.db"},
      {"empty", ""},
  };
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.name);
    auto db = db::Database::connect(tc.url);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message, "unsupported DATABASE_URL");
  }

  for (const std::string url :
       {"sqlite::memory:", "sqlite://:memory:", "sqlite:data.db?mode=memory"}) {
    SCOPED_TRACE(url);
    auto db = db::Database::connect(url);
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ(db->backend(), db::Backend::Sqlite);
  }

  // Nothing listens on port 1: the backend client reports its own error.
  const Case chosen[] = {
      {"postgres", "postgres://127.0.0.1:1/x"},
      {"postgresql", "postgresql://127.0.0.1:1/x"},
      {"mysql", "mysql://127.0.0.1:1/x"},
  };
  for (const auto& tc : chosen) {
    SCOPED_TRACE(tc.name);
    auto db = db::Database::connect(tc.url);
    ASSERT_FALSE(db);
    EXPECT_NE(db.error().message, "unsupported DATABASE_URL");
    EXPECT_FALSE(db.error().message.empty());
  }
}

TEST(database_test, operations_reach_the_backend) {
  auto connected = db::Database::connect("sqlite::memory:");
  ASSERT_TRUE(connected) << connected.error().message;
  const db::Database db = *connected;
  const db::Database copy = db;  // copies share the pool and so the database

  auto run = [](const db::Database& d, db::Statement s) {
    return wait_for<std::uint64_t>([&](auto done) { d.execute(std::move(s), std::move(done)); });
  };
  ASSERT_TRUE(run(db, {"CREATE TABLE t(id INTEGER PRIMARY KEY, price DECIMAL(8,2))", {}}));

  auto catalog = db::inspect_blocking(copy);
  ASSERT_TRUE(catalog) << catalog.error().message;
  auto table = catalog->table("main", "t");
  ASSERT_TRUE(table) << table.error().message;
  const auto t = std::make_shared<const db::TableInfo>(**table);
  EXPECT_EQ(t->columns.size(), 2u);

  auto inserted = support::insert(
      copy, {"INSERT INTO t VALUES (?, ?) RETURNING *", {json::Value(1), json::Value(3)}}, *t);
  ASSERT_TRUE(inserted) << inserted.error().message;
  EXPECT_EQ(inserted->text, R"({"rows":[{"id":1,"price":3.0}],"rows_affected":1})");

  auto counts = wait_for<std::vector<std::uint64_t>>([&](auto done) {
    db.transaction({{"INSERT INTO t VALUES (2, 1.5)", {}}, {"UPDATE t SET price = price + 1", {}}},
                   std::move(done));
  });
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(*counts, (std::vector<std::uint64_t>{1, 2}));

  auto rows = support::fetch(
      db,
      {R"(SELECT CAST("id" AS INTEGER),CAST("price" AS REAL) FROM "main"."t" ORDER BY "id")", {}},
      *t, {"id", "price"});
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(json::write(json::Value(*rows)), R"([{"id":1,"price":4.0},{"id":2,"price":2.5}])");

  auto failed = run(db, {"DROP TABLE nope", {}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "error returned from database: (code: 1) no such table: nope");
}

TEST(database_test, a_database_with_nothing_connected_refuses_every_operation) {
  const db::Database db(db::Backend::Postgres);
  EXPECT_EQ(db.backend(), db::Backend::Postgres);
  const std::string expected = "database is not connected";
  struct Case {
    std::string name;
    Result<void> outcome;
  };
  auto outcome = [](auto r) -> Result<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const Case cases[] = {
      {"inspect", outcome(db::inspect_blocking(db))},
      {"fetch", outcome(support::fetch(db, {"SELECT 1", {}}, {}, {"a"}))},
      {"insert", outcome(support::insert(db, {"INSERT", {}}, {}))},
      {"execute", outcome(wait_for<std::uint64_t>([&](auto done) {
         db.execute({"DELETE", {}}, std::move(done));
       }))},
      {"transaction", outcome(wait_for<std::vector<std::uint64_t>>([&](auto done) {
         db.transaction({{"DELETE", {}}}, std::move(done));
       }))},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_FALSE(tc.outcome);
    EXPECT_EQ(tc.outcome.error().message, expected);
  }
}

}  // namespace
