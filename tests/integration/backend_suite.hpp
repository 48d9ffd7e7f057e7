#pragma once

// One fixture and one suite of cases for every backend, parameterised by a
// small traits struct per backend. A traits struct supplies:
//
//   url_var, url()       where the database is ("" skips the test)
//   Admin                the product's own client over the same database, for
//                        fixtures and for looking behind the backend
//   fixture_sql          run by Admin before each test; it creates at least
//                        `pairs` (a integer, b text, note text, key (a, b))
//   pairs                that table's name as Admin spells it
//   add, touch, delete_none, duplicate_pair
//                        statements on `pairs` written for the backend, and
//                        the error of adding (1, "a") twice
//   execute_cases, count_scored
//                        statements run one after another with the rows
//                        each changes, and Admin's count of the rows they
//                        leave with score 2
//   server               whether there is a server session that can be lost;
//                        the cases about lost sessions need, besides:
//   whoami, kill, end_session, expect_killed, slow, running_slow, quick, slow_value
//   select_a, rebuilt_pairs
//                        a query of pairs.a, and Admin's SQL that rebuilds
//                        pairs with a text column a holding 'now text'
//   busy, cancelled      a select of one column v that keeps the database
//                        working for many seconds, and the error it ends
//                        with when it is cancelled
//   wrong_password, unknown_database
//                        what the server says to those when connecting
//   scheme, refused      the URL scheme, and what the client says when
//                        nothing listens at the address
//
// Each backend's test file instantiates the suite with its traits; cases
// that only one backend has stay in that file, on the same fixture.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/cancel.hpp"
#include "db/database.hpp"
#include "db_support.hpp"
#include "support/tcp_listener.hpp"

namespace backend_suite {

inline constexpr const char* pool_timeout = "pool timed out while waiting for an open connection";

struct ExecuteCase {
  std::string_view name;
  db::Statement statement;
  std::uint64_t expected;  // rows changed (for MySQL: matched)
};

}  // namespace backend_suite

// In the global namespace: gtest's instantiation looks the suite up by its
// bare name.

template <class Traits>
class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = traits_.url();
    if (url_.empty()) GTEST_SKIP() << Traits::url_var << " is not set";
    admin_ = std::make_unique<typename Traits::Admin>(url_);
    ASSERT_TRUE(admin_->ok()) << admin_->message();
    admin_->run(Traits::fixture_sql);
    auto db = db::Database::connect(url_);
    ASSERT_TRUE(db.has_value()) << db.error().message;
    db_.emplace(std::move(*db));
    auto catalog = db::inspect_blocking(*db_);
    ASSERT_TRUE(catalog.has_value()) << catalog.error().message;
    catalog_ = std::move(*catalog);
  }

  const db::TableInfo& table(std::string_view schema, std::string_view name) {
    const db::TableInfo* t = db_support::find_table(catalog_, schema, name);
    EXPECT_NE(t, nullptr) << schema << "." << name;
    static const db::TableInfo none;
    return t ? *t : none;
  }

  // A database handle over a pool of the test's own size.
  db::Database small(std::size_t connections, std::chrono::milliseconds acquire) {
    auto db = db::Database::connect(url_, db_support::small_pool(connections, acquire));
    EXPECT_TRUE(db.has_value()) << db.error().message;
    return db ? std::move(*db) : db::Database(Traits::backend);
  }

  std::string count_pairs(std::string_view where = "") {
    std::string sql = "SELECT count(*) FROM " + std::string(Traits::pairs);
    if (!where.empty()) sql += " WHERE " + std::string(where);
    return admin_->run(sql);
  }

  Traits traits_;
  std::string url_;
  std::unique_ptr<typename Traits::Admin> admin_;
  std::optional<db::Database> db_;
  db::Catalog catalog_;
};

TYPED_TEST_SUITE_P(BackendTest);

TYPED_TEST_P(BackendTest, execute_counts_affected_rows) {
  using T = TypeParam;
  for (const auto& tc : T::execute_cases()) {
    SCOPED_TRACE(tc.name);
    auto n = db_support::execute(*this->db_, tc.statement);
    ASSERT_TRUE(n.has_value()) << n.error().message;
    EXPECT_EQ(*n, tc.expected);
  }
  EXPECT_EQ(this->admin_->run(T::count_scored), "1");
}

TYPED_TEST_P(BackendTest, transaction_commits_all_or_nothing) {
  using T = TypeParam;
  using db_support::transaction;
  auto counts = transaction(
      *this->db_, {T::add(1, "a"), T::add(2, "b"), T::touch("n"), T::touch("m"), T::delete_none()});
  ASSERT_TRUE(counts.has_value()) << counts.error().message;
  EXPECT_EQ(*counts, (std::vector<std::uint64_t>{1, 1, 2, 2, 0}));

  // The second statement fails: the first is undone, the third never runs.
  auto failed = transaction(*this->db_, {T::add(3, "c"), T::add(1, "a"), T::touch("never")});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, T::duplicate_pair);
  EXPECT_EQ(this->count_pairs(), "2");
  EXPECT_EQ(this->count_pairs("note = 'm'"), "2");

  auto empty = transaction(*this->db_, {});
  ASSERT_TRUE(empty.has_value()) << empty.error().message;
  EXPECT_TRUE(empty->empty());
}

TYPED_TEST_P(BackendTest, failed_transaction_leaves_its_connection_clean) {
  using T = TypeParam;
  auto one = this->small(1, std::chrono::milliseconds(5000));
  auto failed = db_support::transaction(one, {T::add(5, "e"), {"SELEC 1", {}}});
  ASSERT_FALSE(failed.has_value());
  // Same (only) connection: outside any transaction, so this commits alone.
  auto n = db_support::execute(one, T::add(6, "f"));
  ASSERT_TRUE(n.has_value()) << n.error().message;
  EXPECT_EQ(this->count_pairs(), "1");
  EXPECT_EQ(this->count_pairs("a = 6"), "1");
}

TYPED_TEST_P(BackendTest, killed_connection_is_replaced_on_next_use) {
  using T = TypeParam;
  if constexpr (!T::server) {
    GTEST_SKIP() << "no server session to lose";
  } else {
    using db_support::fetch;
    auto before = fetch(*this->db_, T::whoami(), {"id"});
    ASSERT_TRUE(before.has_value()) << before.error().message;
    const std::string id = json::write(*(*before)[0].find("id"));
    T::kill(*this->admin_, id);

    auto after = fetch(*this->db_, T::whoami(), {"id"});
    ASSERT_TRUE(after.has_value()) << after.error().message;
    EXPECT_NE(json::write(*(*after)[0].find("id")), id);
  }
}

TYPED_TEST_P(BackendTest, connection_lost_during_a_call_is_not_reused) {
  using T = TypeParam;
  if constexpr (!T::server) {
    GTEST_SKIP() << "no server session to lose";
  } else {
    using db_support::fetch;
    auto one = this->small(1, std::chrono::milliseconds(5000));
    auto before = fetch(one, T::whoami(), {"id"});
    ASSERT_TRUE(before.has_value()) << before.error().message;

    auto killed = fetch(one, T::end_session(), {});
    ASSERT_FALSE(killed.has_value());
    T::expect_killed(killed.error().message);

    auto after = fetch(one, T::whoami(), {"id"});
    ASSERT_TRUE(after.has_value()) << after.error().message;
    EXPECT_NE(json::write(*(*after)[0].find("id")), json::write(*(*before)[0].find("id")));
  }
}

TYPED_TEST_P(BackendTest, eleventh_caller_times_out_while_the_others_finish) {
  using T = TypeParam;
  if constexpr (!T::server) {
    GTEST_SKIP() << "needs statements that hold their connections for seconds";
  } else {
    using db_support::fetch;
    auto pool = this->small(3, std::chrono::milliseconds(2000));
    std::vector<std::future<Result<std::vector<json::Value>>>> busy;
    for (int i = 0; i < 3; ++i) {
      busy.push_back(std::async(std::launch::async, [&] { return fetch(pool, T::slow(), {"v"}); }));
    }
    // All three hold their connections once the server runs their sleeps (on a
    // busy machine opening them can take a while).
    for (int i = 0; i < 200; ++i) {
      if (this->admin_->run(T::running_slow) == "3") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto started = std::chrono::steady_clock::now();
    auto late = fetch(pool, T::quick(), {"v"});
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().message, backend_suite::pool_timeout);
    EXPECT_EQ(late.error().kind, ErrorKind::PoolTimeout);
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    for (auto& f : busy) {
      auto r = f.get();
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(json::write((*r)[0]), T::slow_value);
    }
    // The pool is still usable.
    EXPECT_TRUE(fetch(pool, T::quick(), {"v"}).has_value());
  }
}

// A session that ends while a write runs may already have applied it (and in
// autocommit, committed it), so the error of a write in autocommit says the
// outcome is unknown; a read, or a statement inside an open transaction
// (rolled back with the session), fails plainly.
TYPED_TEST_P(BackendTest, connection_lost_after_a_write_was_sent_says_it_may_have_been_applied) {
  using T = TypeParam;
  if constexpr (!T::server) {
    GTEST_SKIP() << "no server session to lose";
  } else {
    using namespace db_support;
    const std::string doubt =
        "; the connection was lost after the statement was sent, so it may have been applied";
    auto one = this->small(1, std::chrono::milliseconds(5000));
    struct Case {
      std::string_view name;
      Result<Error> error;
      bool in_doubt;
    };
    const auto error = [](auto result) -> Result<Error> {
      if (result) return fail("succeeded");
      return result.error();
    };
    const Case cases[] = {
        {"execute", error(execute(one, T::end_session())), true},
        {"insert", error(insert(one, T::end_session(), {})), true},
        {"fetch", error(fetch(one, T::end_session(), {"v"})), false},
        {"statement_in_transaction", error(transaction(one, {T::end_session()})), false},
    };
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      ASSERT_TRUE(tc.error.has_value()) << tc.error.error().message;
      std::string m = tc.error->message;
      const bool doubted = m.size() > doubt.size() && m.ends_with(doubt);
      EXPECT_EQ(doubted, tc.in_doubt) << m;
      // The kind says what the message says.
      EXPECT_EQ(tc.error->kind, tc.in_doubt ? ErrorKind::LostAfterSend : ErrorKind::Lost);
      if (doubted) m.resize(m.size() - doubt.size());
      T::expect_killed(m);
    }
    auto after = fetch(one, T::quick(), {"v"});
    EXPECT_TRUE(after.has_value()) << after.error().message;
  }
}

// A statement kept prepared by the backend still runs, with the new column
// types, after the table under it was dropped and created again.
TYPED_TEST_P(BackendTest, cached_statement_survives_the_table_being_rebuilt) {
  using T = TypeParam;
  if constexpr (!T::server) {
    GTEST_SKIP() << "reads are typed by the catalog, which the rebuild changes";
  } else {
    using db_support::fetch;
    auto one = this->small(1, std::chrono::milliseconds(5000));
    this->admin_->run("INSERT INTO " + std::string(T::pairs) + " (a, b) VALUES (1, 'x')");
    auto before = fetch(one, T::select_a(), {"a"});
    ASSERT_TRUE(before.has_value()) << before.error().message;
    EXPECT_EQ(json::write(json::Value(*before)), R"([{"a":1}])");

    this->admin_->run(T::rebuilt_pairs);
    auto after = fetch(one, T::select_a(), {"a"});
    ASSERT_TRUE(after.has_value()) << after.error().message;
    EXPECT_EQ(json::write(json::Value(*after)), R"([{"a":"now text"}])");
  }
}

TYPED_TEST_P(BackendTest, connect_failures_carry_the_client_message) {
  using T = TypeParam;
  if constexpr (!T::server) {
    GTEST_SKIP() << "no login to refuse";
  } else {
    // The server's address with the wrong password.
    std::string wrong = this->url_;
    const auto at = wrong.find('@');
    const auto colon = wrong.rfind(':', at);
    ASSERT_NE(at, std::string::npos);
    wrong.replace(colon + 1, at - colon - 1, "not-the-password");
    auto refused = db::Database::connect(wrong);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message.find(T::wrong_password), std::string::npos)
        << refused.error().message;
    EXPECT_NE(refused.error().message.back(), '\n');

    const std::string& url = this->url_;
    auto unknown_db = db::Database::connect(url.substr(0, url.rfind('/')) + "/no_such_db");
    ASSERT_FALSE(unknown_db.has_value());
    EXPECT_NE(unknown_db.error().message.find(T::unknown_database), std::string::npos)
        << unknown_db.error().message;
  }
}

// A select asked to stop while it runs ends at once with the database's
// error; one asked to stop while it waits for the pool's only connection
// never runs; the connection then serves the next select, and a stop asked
// after a select ended touches nothing after it.
TYPED_TEST_P(BackendTest, cancelled_select_stops_and_its_connection_serves_the_next) {
  using T = TypeParam;
  using db_support::fetch;
  using Rows = Result<std::vector<json::Value>>;
  auto one = this->small(1, std::chrono::milliseconds(30'000));
  const auto start = [&](db::Statement s, std::shared_ptr<db::Cancel> cancel) {
    auto promise = std::make_shared<std::promise<Rows>>();
    auto future = promise->get_future();
    auto rows = std::make_shared<mcp::RowsAnswer>();
    one.fetch(
        std::move(s), std::make_shared<const db::TableInfo>(), {"v"}, *rows,
        [promise, rows](Result<void> r) {
          if (r) {
            promise->set_value(support::rows_of(std::move(*rows)));
          } else {
            promise->set_value(std::unexpected(std::move(r.error())));
          }
        },
        std::move(cancel));
    return future;
  };
  std::string session;
  if constexpr (T::server) {
    auto id = fetch(one, T::whoami(), {"id"});
    ASSERT_TRUE(id.has_value()) << id.error().message;
    session = json::write(*(*id)[0].find("id"));
  }

  auto busy_cancel = std::make_shared<db::Cancel>();
  auto queued_cancel = std::make_shared<db::Cancel>();
  auto busy = start(T::busy(), busy_cancel);
  auto queued = start(T::quick(), queued_cancel);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  queued_cancel->request();
  const auto asked = std::chrono::steady_clock::now();
  busy_cancel->request();
  ASSERT_EQ(busy.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the cancelled select kept running";
  const Rows stopped = busy.get();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message, T::cancelled);
  const Rows never_ran = queued.get();
  ASSERT_FALSE(never_ran.has_value());
  EXPECT_EQ(never_ran.error().message, db::cancelled_message);

  auto late_cancel = std::make_shared<db::Cancel>();
  const Rows served = start(T::quick(), late_cancel).get();
  ASSERT_TRUE(served.has_value()) << served.error().message;
  EXPECT_EQ(json::write((*served)[0]), T::quick_value);
  late_cancel->request();
  const Rows next = fetch(one, T::quick(), {"v"});
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_EQ(json::write((*next)[0]), T::quick_value);
  if constexpr (T::server) {
    auto id = fetch(one, T::whoami(), {"id"});
    ASSERT_TRUE(id.has_value()) << id.error().message;
    EXPECT_EQ(json::write(*(*id)[0].find("id")), session) << "the connection was replaced";
  }
}

REGISTER_TYPED_TEST_SUITE_P(
    BackendTest, execute_counts_affected_rows, transaction_commits_all_or_nothing,
    failed_transaction_leaves_its_connection_clean, killed_connection_is_replaced_on_next_use,
    connection_lost_during_a_call_is_not_reused, eleventh_caller_times_out_while_the_others_finish,
    connection_lost_after_a_write_was_sent_says_it_may_have_been_applied,
    cached_statement_survives_the_table_being_rebuilt, connect_failures_carry_the_client_message,
    cancelled_select_stops_and_its_connection_serves_the_next);

// Opening a backend, without a database server of its own.
template <class Traits>
class OpenTest : public ::testing::Test {};

TYPED_TEST_SUITE_P(OpenTest);

TYPED_TEST_P(OpenTest, nothing_listening_fails_with_the_client_message) {
  using T = TypeParam;
  if constexpr (!T::server) {
    GTEST_SKIP() << "opens files, not addresses";
  } else {
    auto db = db::Database::connect(std::string(T::scheme) + "://u:p@127.0.0.1:1/db");
    ASSERT_FALSE(db.has_value());
    EXPECT_NE(db.error().message.find(T::refused), std::string::npos) << db.error().message;
  }
}

TYPED_TEST_P(OpenTest, silent_server_hits_the_acquire_deadline) {
  using T = TypeParam;
  if constexpr (!T::server) {
    GTEST_SKIP() << "opens files, not addresses";
  } else {
    const support::SilentListener silent;
    const std::string url =
        std::string(T::scheme) + "://u:p@127.0.0.1:" + std::to_string(silent.port()) + "/db";

    const auto started = std::chrono::steady_clock::now();
    auto db = db::Database::connect(url, db_support::small_pool(2, std::chrono::milliseconds(800)));
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().message, backend_suite::pool_timeout);
    EXPECT_EQ(db.error().kind, ErrorKind::PoolTimeout);
    EXPECT_LT(waited, std::chrono::seconds(5));
  }
}

REGISTER_TYPED_TEST_SUITE_P(OpenTest, nothing_listening_fails_with_the_client_message,
                            silent_server_hits_the_acquire_deadline);
