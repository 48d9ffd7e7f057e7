// Writes under concurrency and under shutdown: 32 writers for a bounded time
// on each backend lose nothing and keep no failed effect; SIGINT with ~50
// calls in flight answers every one of them in full and exits 0.

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <set>

#include "reliability/reliability.hpp"

namespace {

using namespace std::chrono_literals;
using json::Array;
using json::Object;
using json::Value;
using rel::Call;
using rel::Clock;

enum class Kind { Sqlite, Postgres, MySql };

std::string kind_name(const ::testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::Sqlite     ? "sqlite"
         : info.param == Kind::Postgres ? "postgres"
                                        : "mariadb";
}

Value id_value(long long id) { return Value(std::int64_t(id)); }
Value key(long long id) { return Value(Object{{"id", id_value(id)}}); }
Value row(long long id, long long v) {
  return Value(Object{{"id", id_value(id)}, {"v", id_value(v)}});
}

// A table "acc" (id bigint primary key, v bigint not null) on one backend,
// with direct SQL access.
class Table {
 public:
  explicit Table(Kind kind) : kind_(kind) {
    if (kind == Kind::Sqlite) {
      file_ = (dir_.path() / "rel.db").string();
      url_ = "sqlite:" + file_ + "?mode=rwc";
      schema_ = "main";
      sqlite("CREATE TABLE acc (id INTEGER PRIMARY KEY, v INTEGER NOT NULL)");
      return;
    }
    url_ = rel::env_or_empty(kind == Kind::Postgres ? "QUARROW_TEST_PG_URL"
                                                    : "QUARROW_TEST_MYSQL_URL");
    if (url_.empty()) return;
    sql_.emplace(url_);
    scratch_.emplace(*sql_, "rel_writes");
    schema_ = scratch_->name();
    sql_->run("CREATE TABLE " + scratch_->table("acc") +
              " (id bigint PRIMARY KEY, v bigint NOT NULL)");
  }

  bool available() const { return !url_.empty(); }
  const std::string& url() const { return url_; }
  const std::string& schema() const { return schema_; }
  rel::Sql& sql() { return *sql_; }
  std::string qualified() const { return scratch_ ? scratch_->table("acc") : "acc"; }

  std::map<long long, long long> rows() {
    std::map<long long, long long> out;
    std::string text;
    if (kind_ == Kind::Sqlite) {
      text = sqlite("SELECT id, v FROM acc");
    } else {
      text = sql_->run("SELECT id, v FROM " + qualified());
    }
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      const auto sep = line.find_first_of("\t|");
      if (sep == std::string::npos) continue;
      out[std::stoll(line.substr(0, sep))] = std::stoll(line.substr(sep + 1));
    }
    return out;
  }

 private:
  std::string sqlite(const std::string& statement) {
    const auto script = dir_.path() / "s.sql";
    const auto output = dir_.path() / "s.out";
    support::write_file(script, statement + ";\n");
    const int rc = std::system(("sqlite3 -bail " + rel::shell_quote(file_) + " < " +
                                rel::shell_quote(script.string()) + " > " +
                                rel::shell_quote(output.string()) + " 2>&1")
                                   .c_str());
    const std::string out = rel::slurp(output);
    EXPECT_EQ(rc, 0) << statement << "\n" << out;
    return out;
  }

  Kind kind_;
  support::TempDir dir_;
  std::string url_, schema_, file_;
  std::optional<rel::Sql> sql_;
  std::optional<rel::Scratch> scratch_;
};

class writes : public ::testing::TestWithParam<Kind> {};

TEST_P(writes, thirty_two_writers_lose_nothing_and_keep_no_failed_effect) {
  Table table(GetParam());
  if (!table.available()) GTEST_SKIP() << "no server URL for this backend";
  auto q = support::start_quarrow({{"DATABASE_URL", table.url()}});
  const std::string& schema = table.schema();

  constexpr int workers = 32;
  const auto budget = 8s;
  std::mutex m;
  std::map<long long, long long> model;  // what the successful answers say is stored
  std::set<long long> unknown;  // keys whose last write failed saying the outcome is unknown
  std::vector<std::string> wrong;
  rel::MessageTally errors;
  std::atomic<int> calls{0}, ok_calls{0}, failed{0};
  const auto t0 = Clock::now();
  rel::parallel(workers, [&](int w) {
    rel::Caller caller(q.port, q.authorization());
    std::map<long long, long long> mine;
    std::set<long long> mine_unknown;
    std::vector<std::string> mine_wrong;
    auto note = [&](const Call& c, const Value& expected, std::initializer_list<long long> keys) {
      ++calls;
      if (!c.ok()) {
        ++failed;
        errors.add(c.message());
        if (c.message().find("may have been applied") != std::string::npos)
          mine_unknown.insert(keys);
        return false;
      }
      ++ok_calls;
      if (c.content != expected)
        mine_wrong.push_back(json::write(c.content) + " instead of " + json::write(expected));
      return true;
    };
    for (long long i = 0; i < 100000 && Clock::now() - t0 < budget; ++i) {
      const long long k = 1'000'000LL * (w + 1) + 2 * i;
      // SQLite and PostgreSQL return the stored row; MariaDB echoes the key.
      if (note(caller.call("db_insert", rel::args(schema, "acc", {{"values", row(k, 0)}})),
               Value(Object{{"rows", Array{GetParam() == Kind::MySql ? key(k) : row(k, 0)}},
                            {"rows_affected", 1}}),
               {k}))
        mine[k] = 0;
      if (note(
              caller.call("db_update", rel::args(schema, "acc",
                                                 {{"values", Value(Object{{"v", id_value(i + 1)}})},
                                                  {"filters", key(k)}})),
              Value(Object{{"rows_affected", mine.contains(k) ? 1 : 0}}), {k}) &&
          mine.contains(k))
        mine[k] = i + 1;
      if (i % 3 == 0) {
        // Both or neither: a second row and a change to the first.
        const Value ops(
            Array{rel::args(schema, "acc", {{"operation", "insert"}, {"values", row(k + 1, 7)}}),
                  rel::args(schema, "acc",
                            {{"operation", "update"},
                             {"values", Value(Object{{"v", id_value(-1)}})},
                             {"filters", key(k)}})});
        const int changed = mine.contains(k) ? 1 : 0;
        if (note(caller.call("db_transaction", Value(Object{{"operations", ops}})),
                 Value(Object{{"committed", true},
                              {"operations", Array{1, changed}},
                              {"rows_affected", 1 + changed}}),
                 {k, k + 1})) {
          mine[k + 1] = 7;
          if (mine.contains(k)) mine[k] = -1;
        }
      }
    }
    std::lock_guard lock(m);
    model.merge(mine);
    unknown.merge(mine_unknown);
    wrong.insert(wrong.end(), mine_wrong.begin(), mine_wrong.end());
  });
  const double seconds = rel::ms_since(t0) / 1000;

  auto rows = table.rows();
  // Keys whose outcome was announced as unknown are left out of the comparison.
  for (long long k : unknown) {
    rows.erase(k);
    model.erase(k);
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers, first: " << wrong.front();
  int missing = 0, extra = 0, differing = 0;
  for (const auto& [k, v] : model) {
    auto it = rows.find(k);
    if (it == rows.end())
      ++missing;
    else if (it->second != v)
      ++differing;
  }
  for (const auto& [k, v] : rows) {
    if (!model.contains(k)) ++extra;
  }
  EXPECT_EQ(missing, 0) << "successful writes missing from the table";
  EXPECT_EQ(differing, 0) << "rows whose value differs from the last successful answer";
  EXPECT_EQ(extra, 0) << "rows stored by calls that failed";
  const std::string g = "writers_" + kind_name({GetParam(), 0});
  rel::figure(g, "clients", workers);
  rel::figure(g, "seconds", seconds);
  rel::figure(g, "calls", calls.load());
  rel::figure(g, "calls_ok", ok_calls.load());
  rel::figure(g, "calls_failed", failed.load());
  rel::figure(g, "failure_messages", errors.summary());
  rel::figure(g, "outcome_unknown_keys", int(unknown.size()));
  rel::figure(g, "rows_verified", int(rows.size()));
  rel::figure(
      g, "missing_extra_differing",
      std::to_string(missing) + "/" + std::to_string(extra) + "/" + std::to_string(differing));
  rel::figure(g, "wrong_answers", int(wrong.size()));
}

INSTANTIATE_TEST_SUITE_P(backends, writes,
                         ::testing::Values(Kind::Sqlite, Kind::Postgres, Kind::MySql), kind_name);

// SIGINT while ~50 calls are in flight: ten hold every pooled connection,
// blocked behind a row lock of another session, and forty wait for a
// connection. The lock goes only after SIGINT; every call is answered in
// full, quarrow exits 0, and the transaction among them is whole or absent.
TEST(drain, sigint_answers_every_call_in_flight) {
  Table table(Kind::Postgres);
  if (!table.available()) GTEST_SKIP() << "QUARROW_TEST_PG_URL is not set";
  table.sql().run("INSERT INTO " + table.qualified() +
                  " (id, v) SELECT g, 0 FROM generate_series(1, 20) g");
  // The request trace shows when every call has reached quarrow.
  auto q = support::start_quarrow(
      {{"DATABASE_URL", table.url()}, {"LOG_LEVEL", "info,quarrow::http=debug"}});
  const std::string& schema = table.schema();

  // Another session holds row 1 until it is terminated.
  support::ProcessOptions lo;
  lo.binary = "/usr/bin/psql";
  lo.args = {"-X",
             "-q",
             "-d",
             table.url(),
             "-c",
             "BEGIN; UPDATE " + table.qualified() +
                 " SET v = 99 WHERE id = 1; SELECT pg_sleep(60); COMMIT;"};
  lo.inherit_env = true;
  lo.env = {{"PGAPPNAME", "rel_locker"}};
  auto locker = support::Process::start(lo);
  for (int i = 0; i < 100; ++i) {
    auto out = table.sql().run(
        "SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a USING (pid) "
        "WHERE a.application_name = 'rel_locker' AND l.locktype = 'transactionid'");
    if (std::atoi(out.c_str()) > 0) break;
    std::this_thread::sleep_for(50ms);
  }

  constexpr int blocked = 9, total = 50;
  struct Outcome {
    std::string kind;
    Call call;
    long long k = 0;
  };
  std::vector<Outcome> outcomes(total);
  std::atomic<int> sent{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < total; ++i) {
    threads.emplace_back([&, i] {
      rel::Caller caller(q.port, q.authorization());
      Outcome& o = outcomes[i];
      o.k = 1000 + i;
      ++sent;
      if (i < blocked) {
        o.kind = "update";
        o.call = caller.call(
            "db_update",
            rel::args(schema, "acc",
                      {{"values", Value(Object{{"v", id_value(i + 1)}})}, {"filters", key(1)}}));
      } else if (i == blocked) {
        o.kind = "transaction";
        o.call = caller.call(
            "db_transaction",
            Value(Object{
                {"operations",
                 Array{rel::args(schema, "acc", {{"operation", "insert"}, {"values", row(o.k, 5)}}),
                       rel::args(schema, "acc",
                                 {{"operation", "update"},
                                  {"values", Value(Object{{"v", 50}})},
                                  {"filters", key(1)}}),
                       rel::args(schema, "acc",
                                 {{"operation", "insert"}, {"values", row(o.k + 100, 5)}})}}}));
      } else if (i % 2 == 0) {
        o.kind = "insert";
        o.call = caller.call("db_insert", rel::args(schema, "acc", {{"values", row(o.k, 1)}}));
      } else {
        o.kind = "select";
        o.call = caller.call("db_select", rel::args(schema, "acc", {{"filters", key(2)}}));
      }
    });
    // The blocked calls first, so that they take every pooled connection.
    if (i == blocked) std::this_thread::sleep_for(300ms);
  }
  // SIGINT only once quarrow is working on all of them (threads and
  // connections can be slow to start on a busy machine).
  const auto started = [&] {
    const std::string out = q.process.out();
    int n = 0;
    for (auto at = out.find("started processing request"); at != std::string::npos;
         at = out.find("started processing request", at + 1)) {
      ++n;
    }
    return n;
  };
  for (int i = 0; i < 400 && started() < total; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(started(), total);
  std::this_thread::sleep_for(200ms);
  int done_before = 0;
  for (const auto& o : outcomes) done_before += o.call.transport ? 1 : 0;
  q.process.signal(SIGINT);
  const auto sigint_at = Clock::now();
  ASSERT_TRUE(q.process.wait_for_out("shutdown requested", 5s)) << q.process.out();
  // Still draining: nothing can move until the lock goes.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(q.process.running());
  // A new connection is no longer served.
  {
    support::HttpClient late(q.port);
    late.set_timeout(2s);
    auto r = late.request("GET", "/health");
    rel::figure("drain", "new_connection_after_sigint",
                r ? "answered " + std::to_string(r->status) : "refused: " + r.error());
  }
  table.sql().run(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = "
      "'rel_locker'");
  for (auto& t : threads) t.join();
  const auto status = q.process.wait(30s);
  const double drain_seconds = rel::ms_since(sigint_at) / 1000;
  EXPECT_TRUE(status && status->exited && status->code == 0) << support::describe(status);

  int answered = 0, ok = 0;
  std::set<long long> expected_rows;
  for (const auto& o : outcomes) {
    SCOPED_TRACE(o.kind + " " + std::to_string(o.k));
    EXPECT_TRUE(o.call.transport && o.call.status == 200) << o.call.message();
    EXPECT_TRUE(o.call.ok()) << o.call.message();
    answered += o.call.transport ? 1 : 0;
    ok += o.call.ok() ? 1 : 0;
    if (o.kind == "update") {
      EXPECT_EQ(o.call.content, Value(Object{{"rows_affected", 1}}));
    }
    if (o.kind == "transaction" && o.call.ok()) expected_rows.insert({o.k, o.k + 100});
    if (o.kind == "insert" && o.call.ok()) expected_rows.insert(o.k);
    if (o.kind == "select") {
      EXPECT_EQ(o.call.content, Value(Object{{"count", 1}, {"rows", Array{row(2, 0)}}}));
    }
  }
  std::set<long long> stored;
  for (const auto& [k, v] : table.rows()) {
    if (k > 20) stored.insert(k);
  }
  EXPECT_EQ(stored, expected_rows) << "rows differ from the answered calls";
  rel::figure("drain", "calls_in_flight_at_sigint", total - done_before);
  rel::figure("drain", "calls_blocked_behind_row_lock", blocked + 1);
  rel::figure("drain", "answered", answered);
  rel::figure("drain", "answered_ok", ok);
  rel::figure("drain", "exit", support::describe(status));
  rel::figure("drain", "seconds_from_sigint_to_exit", drain_seconds);
  rel::figure("drain", "rows_verified", int(stored.size()));
  (void)locker.wait(5s);
}

}  // namespace
