// Database outages under load, on PostgreSQL and MariaDB servers of this test
// alone: the server is stopped and started again on the same port with the
// same data, or quarrow's sessions are killed every 100 ms, while 16 clients
// insert and read. Only calls caught by the outage fail; quarrow recovers by
// itself; no insert answered as a success is missing, and an insert answered
// as a failure is stored only when its message says the outcome is unknown.

#include <gtest/gtest.h>

#include <set>

#include "reliability/daemons.hpp"
#include "reliability/reliability.hpp"

namespace {

using namespace std::chrono_literals;
using json::Array;
using json::Object;
using json::Value;
using rel::Call;
using rel::Clock;

constexpr std::string_view maybe_applied = "may have been applied";

enum class Backend { Postgres, MariaDb };

std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Postgres ? "postgres" : "mariadb";
}

// One call of the load and when it ran.
struct Record {
  bool insert = false;
  long long key = 0;
  bool ok = false;
  bool wrong = false;  // answered as a success, but not with the expected value
  std::string message;
  Clock::time_point start, end;
};

class outage : public ::testing::TestWithParam<Backend> {
 protected:
  static void SetUpTestSuite() { servers_ = new rel::OwnServers(); }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(servers_->ok()) << servers_->failure();
    url_ = GetParam() == Backend::Postgres ? servers_->pg_url() : servers_->mysql_url();
    admin_.emplace(url_);
    scratch_.emplace(*admin_, "rel_outage");
    admin_->run("CREATE TABLE " + scratch_->table("events") +
                " (id bigint PRIMARY KEY, note varchar(40))");
    quarrow_.emplace(support::start_quarrow({{"DATABASE_URL", url_}}));
  }
  void TearDown() override {
    quarrow_.reset();
    if (servers_->ok()) (void)servers_->start(which());  // whatever happened, the server runs again
    scratch_.reset();
  }

  std::string which() const { return GetParam() == Backend::Postgres ? "postgres" : "mariadb"; }
  std::string group(std::string_view fault) const { return std::string(fault) + "_" + which(); }

  // 16 clients, each inserting a new key and reading it back, until `done`
  // or `budget` has passed.
  std::vector<Record> load(std::atomic<bool>& done, std::chrono::seconds budget) {
    std::mutex m;
    std::vector<Record> records;
    std::atomic<long long> next_key{1};
    const auto t0 = Clock::now();
    rel::parallel(16, [&](int) {
      rel::Caller caller(quarrow_->port, quarrow_->authorization());
      std::vector<Record> mine;
      for (int i = 0; i < 5000 && !done && Clock::now() - t0 < budget; ++i) {
        Record ins{.insert = true, .key = next_key++};
        const Value id(std::int64_t(ins.key));
        Call c = caller.call("db_insert",
                             rel::args(scratch_->name(), "events",
                                       {{"values", Value(Object{{"id", id}, {"note", "x"}})}}));
        ins.ok = c.ok();
        // PostgreSQL returns the stored row; MariaDB echoes the key.
        const Value stored_row = GetParam() == Backend::Postgres
                                     ? Value(Object{{"id", id}, {"note", "x"}})
                                     : Value(Object{{"id", id}});
        ins.wrong =
            c.ok() && c.content != Value(Object{{"rows", Array{stored_row}}, {"rows_affected", 1}});
        ins.message = c.ok() ? "" : c.message();
        ins.start = c.start;
        ins.end = c.end;
        mine.push_back(ins);

        Record sel{.key = ins.key};
        c = caller.call("db_select", rel::args(scratch_->name(), "events",
                                               {{"filters", Value(Object{{"id", id}})},
                                                {"columns", Array{"id"}}}));
        sel.ok = c.ok();
        if (c.ok()) {
          const long long count = c.number("count");
          // A stored row is always seen; a failed insert may or may not have stored it.
          sel.wrong = ins.ok ? count != 1 : (count != 0 && count != 1);
        }
        sel.message = c.ok() ? "" : c.message();
        sel.start = c.start;
        sel.end = c.end;
        mine.push_back(sel);
      }
      std::lock_guard lock(m);
      records.insert(records.end(), mine.begin(), mine.end());
    });
    return records;
  }

  // The accounting shared by both faults, checked against the table and written as figures.
  void account(const std::vector<Record>& records, std::string_view group_name) {
    std::set<long long> stored;
    for (const auto& r : admin_->query("SELECT id FROM " + scratch_->table("events")))
      stored.insert(std::stoll(r[0]));
    int calls = 0, failed = 0, inserts = 0, inserts_ok = 0, inserts_failed = 0, failed_stored = 0,
        failed_stored_flagged = 0, flagged = 0, missing = 0, stored_unflagged = 0, wrong = 0;
    rel::MessageTally messages;
    for (const Record& r : records) {
      ++calls;
      if (r.wrong) ++wrong;
      if (!r.ok) {
        ++failed;
        messages.add(r.message);
        EXPECT_FALSE(r.message.starts_with("http ") || r.message.starts_with("transport") ||
                     r.message.starts_with("unreadable") || r.message.starts_with("no result"))
            << "the failure did not come back as a tool error: " << r.message;
      }
      if (!r.insert) continue;
      ++inserts;
      const bool is_stored = stored.contains(r.key);
      if (r.ok) {
        ++inserts_ok;
        if (!is_stored) ++missing;
        continue;
      }
      ++inserts_failed;
      const bool unknown = r.message.find(maybe_applied) != std::string::npos;
      if (unknown) ++flagged;
      if (is_stored) {
        ++failed_stored;
        if (unknown)
          ++failed_stored_flagged;
        else {
          ++stored_unflagged;
          ADD_FAILURE() << "insert of " << r.key << " failed with \"" << r.message
                        << "\" but the row is stored";
        }
      }
    }
    EXPECT_EQ(missing, 0) << "inserts answered as successes are missing";
    EXPECT_EQ(wrong, 0) << "answers with the wrong value";
    const std::string g(group_name);
    rel::figure(g, "calls", calls);
    rel::figure(g, "failed_calls", failed);
    rel::figure(g, "inserts", inserts);
    rel::figure(g, "inserts_ok", inserts_ok);
    rel::figure(g, "inserts_failed", inserts_failed);
    rel::figure(g, "inserts_failed_saying_may_have_been_applied", flagged);
    rel::figure(g, "inserts_failed_but_stored", failed_stored);
    rel::figure(g, "inserts_failed_but_stored_with_unknown_outcome_text", failed_stored_flagged);
    rel::figure(g, "inserts_failed_stored_without_text", stored_unflagged);
    rel::figure(g, "successful_inserts_missing", missing);
    rel::figure(g, "wrong_answers", wrong);
    rel::figure(g, "rows_verified", int(stored.size()));
    rel::figure(g, "messages", messages.summary());
  }

  static rel::OwnServers* servers_;
  std::string url_;
  std::optional<rel::Sql> admin_;
  std::optional<rel::Scratch> scratch_;
  std::optional<support::Quarrow> quarrow_;
};
rel::OwnServers* outage::servers_ = nullptr;

TEST_P(outage, server_restart_fails_only_the_calls_it_catches) {
  std::atomic<bool> done{false};
  Clock::time_point stop_begin, stop_done, start_begin, start_done;
  bool stopped = false, started = false;
  std::thread fault([&] {
    std::this_thread::sleep_for(1500ms);
    stop_begin = Clock::now();
    stopped = servers_->stop(which());
    stop_done = Clock::now();
    std::this_thread::sleep_for(2s);
    start_begin = Clock::now();
    started = servers_->start(which());
    start_done = Clock::now();
    std::this_thread::sleep_for(3s);
    done = true;
  });
  const auto records = load(done, 30s);
  fault.join();
  ASSERT_TRUE(stopped && started) << servers_->failure();

  // Failed calls overlap the outage (or the first seconds after it, while
  // broken pooled connections are found and replaced); calls that started
  // 5 s after the server was back all succeed.
  int late_failures = 0, early_failures = 0;
  std::optional<Clock::time_point> first_ok_after;
  int ok_after = 0;
  for (const Record& r : records) {
    if (!r.ok && r.end < stop_begin) ++early_failures;
    if (!r.ok && r.start > start_done + 5s) ++late_failures;
    if (r.ok && r.start >= start_done) {
      ++ok_after;
      if (!first_ok_after || r.end < *first_ok_after) first_ok_after = r.end;
    }
  }
  EXPECT_EQ(early_failures, 0) << "calls failed before the server stopped";
  EXPECT_EQ(late_failures, 0) << "calls still fail 5 s after the server is back";
  ASSERT_TRUE(first_ok_after.has_value()) << "no call succeeded after the server was back";
  EXPECT_GT(ok_after, 16);
  EXPECT_TRUE(quarrow_->process.running());

  account(records, group("restart"));
  const auto since = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
  };
  rel::figure(group("restart"), "outage_seconds", since(stop_begin, start_done));
  rel::figure(group("restart"), "first_success_after_server_back_seconds",
              since(start_done, *first_ok_after));
  rel::figure(group("restart"), "calls_ok_after_server_back", ok_after);
}

// Kills quarrow's sessions every 100 ms while the clients write.
TEST_P(outage, killed_sessions_leave_no_unannounced_write) {
  std::atomic<bool> done{false};
  std::atomic<int> kills{0};
  std::thread killer([&] {
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < 5s) {
      std::this_thread::sleep_for(100ms);
      if (GetParam() == Backend::Postgres) {
        auto out = admin_->try_run(
            "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = "
            "current_database() "
            "AND pid <> pg_backend_pid() AND backend_type = 'client backend'");
        if (out) kills += std::atoi(out->c_str());
      } else {
        auto ids = admin_->try_run(
            "SELECT id FROM information_schema.processlist WHERE user = 'quarrow' AND id <> "
            "CONNECTION_ID() "
            "AND command <> 'Daemon'");
        if (!ids || ids->empty()) continue;
        std::string script;
        std::istringstream in(*ids);
        for (std::string id; std::getline(in, id);) {
          if (!id.empty()) script += "KILL " + id + ";\n", ++kills;
        }
        (void)admin_->try_run(script);
      }
    }
    done = true;
  });
  const auto records = load(done, 30s);
  killer.join();
  // Served normally right after: one more round of calls without failures.
  std::this_thread::sleep_for(200ms);
  int after = 0, after_failed = 0;
  {
    rel::Caller caller(quarrow_->port, quarrow_->authorization());
    for (int i = 0; i < 40; ++i) {
      Call c = caller.call("db_select", rel::args(scratch_->name(), "events", {{"limit", 1}}));
      ++after;
      // A pooled connection killed at the very end is found broken once.
      if (!c.ok()) ++after_failed;
    }
  }
  EXPECT_LE(after_failed, 10) << "quarrow does not recover from killed sessions";
  EXPECT_GT(kills.load(), 0);
  account(records, group("kill"));
  rel::figure(group("kill"), "sessions_killed", kills.load());
  rel::figure(group("kill"), "calls_after_killing_stopped", after);
  rel::figure(group("kill"), "failed_after_killing_stopped", after_failed);
}

INSTANTIATE_TEST_SUITE_P(backends, outage, ::testing::Values(Backend::Postgres, Backend::MariaDb),
                         backend_name);

}  // namespace
