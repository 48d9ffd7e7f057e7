// quarrow behind a transaction-mode PgBouncer whose pool is smaller than
// quarrow's own, and two quarrow instances behind HAProxy over that pooler:
// every data tool under concurrency answers exactly, and the rows in the
// database are exactly what the answers said.

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <mutex>
#include <set>

#include "reliability/daemons.hpp"
#include "reliability/reliability.hpp"
#include "support/json_text.hpp"

namespace {

using namespace std::chrono_literals;
using json::Array;
using json::Object;
using json::Value;
using rel::args;
using rel::Call;
using support::J;

class pooler : public ::testing::Test {
 protected:
  void SetUp() override {
    pg_url_ = rel::env_or_empty("QUARROW_TEST_PG_URL");
    if (pg_url_.empty()) GTEST_SKIP() << "QUARROW_TEST_PG_URL is not set";
    admin_.emplace(pg_url_);
    scratch_.emplace(*admin_, "rel_pool");
    admin_->run("CREATE TABLE " + scratch_->table("items") +
                " (id bigint PRIMARY KEY, v bigint NOT NULL, note text)");
    bouncer_.emplace(pg_url_, 3);
  }
  void TearDown() override {
    bouncer_.reset();
    scratch_.reset();
  }

  // Every row of the table, read directly from PostgreSQL: id -> (v, note).
  std::map<long long, std::pair<long long, std::string>> stored() {
    std::map<long long, std::pair<long long, std::string>> rows;
    for (const auto& r : admin_->query("SELECT id, v, note FROM " + scratch_->table("items"))) {
      if (r.size() == 3) rows[std::stoll(r[0])] = {std::stoll(r[1]), r[2]};
    }
    return rows;
  }

  std::string pg_url_;
  std::optional<rel::Sql> admin_;
  std::optional<rel::Scratch> scratch_;
  std::optional<rel::PgBouncer> bouncer_;
};

// One worker's rounds of calls on keys of its own; `model` receives what the
// successful answers say is now stored. Returns false at the first answer that
// differs from what the round expects (recorded in `wrong`).
struct Round {
  const std::string& schema;
  std::map<long long, std::pair<long long, std::string>>& model;
  std::vector<std::string>& wrong;
  rel::MessageTally& errors;
  int calls = 0;

  Value item(long long id, long long v, const std::string& note) {
    return Value(Object{
        {"id", Value(std::int64_t(id))}, {"v", Value(std::int64_t(v))}, {"note", Value(note)}});
  }
  Value key(long long id) { return Value(Object{{"id", Value(std::int64_t(id))}}); }

  void check(const Call& c, std::string_view what, const Value& expected) {
    ++calls;
    if (!c.ok()) {
      errors.add(c.message());
      wrong.push_back(std::string(what) + ": " + c.message());
    } else if (c.content != expected) {
      wrong.push_back(std::string(what) + ": " + json::write(c.content) + " instead of " +
                      json::write(expected));
    }
  }

  bool has(long long k) const { return model.contains(k); }
  Value count_of(std::initializer_list<long long> keys) const {
    int n = 0;
    for (long long k : keys) n += has(k) ? 1 : 0;
    return Value(n);
  }
  void set_v(long long k, long long v) {
    if (has(k)) model[k].first = v;
  }

  // Each expectation follows from what the earlier answers of the round said.
  void run(rel::Caller& q, long long base) {
    const long long k1 = base, k2 = base + 1, k3 = base + 2, k4 = base + 3;
    const std::string note = "n" + std::to_string(base);
    Call c = q.call("db_insert", args(schema, "items", {{"values", item(k1, 0, note)}}));
    // PostgreSQL returns the stored rows.
    check(c, "insert", Value(Object{{"rows", Array{item(k1, 0, note)}}, {"rows_affected", 1}}));
    if (c.ok()) model[k1] = {0, note};

    c = q.call("db_select", args(schema, "items", {{"filters", key(k1)}}));
    check(c, "select",
          has(k1) ? Value(Object{{"count", 1}, {"rows", Array{item(k1, 0, note)}}})
                  : J(R"({"count": 0, "rows": []})"));

    c = q.call("db_update",
               args(schema, "items", {{"values", J(R"({"v": 1})")}, {"filters", key(k1)}}));
    check(c, "update", Value(Object{{"rows_affected", count_of({k1})}}));
    if (c.ok()) set_v(k1, 1);

    c = q.call("db_insert",
               args(schema, "items", {{"rows", Array{item(k2, 0, note), item(k3, 0, note)}}}));
    check(
        c, "insert rows",
        Value(Object{{"rows", Array{item(k2, 0, note), item(k3, 0, note)}}, {"rows_affected", 2}}));
    if (c.ok()) model[k2] = model[k3] = {0, note};

    c = q.call(
        "db_update",
        args(schema, "items",
             {{"updates", Array{Object{{"values", J(R"({"v": 2})")}, {"filters", key(k1)}},
                                Object{{"values", J(R"({"v": 5})")}, {"filters", key(k2)}}}}}));
    check(c, "update batch",
          Value(Object{{"operations", Array{count_of({k1}), count_of({k2})}},
                       {"rows_affected", count_of({k1, k2})}}));
    if (c.ok()) set_v(k1, 2), set_v(k2, 5);

    c = q.call(
        "db_transaction",
        Value(Object{
            {"operations",
             Array{
                 args(schema, "items", {{"operation", "insert"}, {"values", item(k4, 7, note)}}),
                 args(
                     schema, "items",
                     {{"operation", "update"}, {"values", J(R"({"v": 6})")}, {"filters", key(k2)}}),
                 args(schema, "items", {{"operation", "delete"}, {"filters", key(k1)}})}}}));
    const int changed = 1 + (has(k2) ? 1 : 0) + (has(k1) ? 1 : 0);
    check(c, "transaction",
          Value(Object{{"committed", true},
                       {"operations", Array{1, count_of({k2}), count_of({k1})}},
                       {"rows_affected", changed}}));
    if (c.ok()) model[k4] = {7, note}, set_v(k2, 6), model.erase(k1);

    c = q.call("db_select",
               args(schema, "items",
                    {{"filters",
                      Value(Object{{"id", Value(Object{{"in", Array{Value(std::int64_t(k1)),
                                                                    Value(std::int64_t(k2))}}})}})},
                     {"order_by", J(R"([{"column": "id"}])")}}));
    Array expected_rows;
    for (long long k : {k1, k2}) {
      if (has(k)) expected_rows.push_back(item(k, model[k].first, model[k].second));
    }
    check(c, "select in",
          Value(Object{{"count", int(expected_rows.size())}, {"rows", expected_rows}}));

    c = q.call("db_delete", args(schema, "items", {{"filters", key(k3)}}));
    check(c, "delete", Value(Object{{"rows_affected", count_of({k3})}}));
    if (c.ok()) model.erase(k3);
  }
};

TEST_F(pooler, every_data_tool_exact_through_a_transaction_mode_pool) {
  auto q = support::start_quarrow({{"DATABASE_URL", bouncer_->url()}});
  constexpr int workers = 20;
  constexpr int rounds = 3;  // 8 calls each: 480 calls
  std::mutex m;
  std::map<long long, std::pair<long long, std::string>> model;
  std::vector<std::string> wrong;
  rel::MessageTally errors;
  int calls = 0;
  const auto t0 = rel::Clock::now();
  rel::parallel(workers, [&](int w) {
    rel::Caller caller(q.port, q.authorization());
    std::map<long long, std::pair<long long, std::string>> mine;
    std::vector<std::string> mine_wrong;
    Round round{scratch_->name(), mine, mine_wrong, errors};
    for (int r = 0; r < rounds; ++r) round.run(caller, 1000LL * (w + 1) + 10 * r);
    std::lock_guard lock(m);
    model.merge(mine);
    wrong.insert(wrong.end(), mine_wrong.begin(), mine_wrong.end());
    calls += round.calls;
  });
  const double seconds = rel::ms_since(t0) / 1000;

  const auto rows = stored();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers, first: " << wrong.front();
  EXPECT_EQ(rows, model) << "the table differs from what the answers reported";
  rel::figure("pooler", "setup",
              "PgBouncer 1.18 pool_mode=transaction default_pool_size=3; quarrow pool 10");
  rel::figure("pooler", "calls", calls);
  rel::figure("pooler", "concurrency", workers);
  rel::figure("pooler", "seconds", seconds);
  rel::figure("pooler", "wrong_answers", int(wrong.size()));
  rel::figure("pooler", "errors", errors.summary());
  rel::figure("pooler", "rows_verified", int(rows.size()));
  rel::figure("pooler", "rows_matching", rows == model ? "yes" : "no");
}

// Two instances behind HAProxy over the pooler; the first is stopped with
// SIGINT while calls run.
TEST_F(pooler, fleet_behind_haproxy_loses_no_accepted_call) {
  std::vector<support::Quarrow> fleet;
  for (int i = 0; i < 2; ++i)
    fleet.push_back(
        support::start_quarrow({{"DATABASE_URL", bouncer_->url()}, {"LOG_LEVEL", "debug"}}));
  rel::HaProxy proxy({fleet[0].port, fleet[1].port});
  // Both must be seen healthy before the load starts.
  std::this_thread::sleep_for(500ms);

  constexpr int workers = 16;
  const auto budget = 6s;
  std::atomic<bool> stopped{false};
  std::atomic<long long> next_key{1};
  std::mutex m;
  std::set<long long> inserted;  // keys whose insert was answered as a success
  std::vector<std::pair<long long, std::string>> failed;
  std::vector<std::string> wrong;
  // No answer at all, or the proxy's own 502/503/504: the request never got
  // an answer from quarrow. Allowed only when nothing ran (rows are checked,
  // and every request an instance started it also finished).
  int unanswered = 0;
  std::string first_unanswered;
  auto proxy_failure = [](const Call& c) {
    return !c.transport || c.status == 502 || c.status == 503 || c.status == 504;
  };
  std::atomic<int> calls{0}, after_stop{0};
  const auto t0 = rel::Clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(2s);
    fleet[0].process.signal(SIGINT);
    stopped = true;
  });
  rel::parallel(workers, [&](int) {
    rel::Caller caller(proxy.port(), fleet[0].authorization());
    for (int i = 0; i < 2000 && rel::Clock::now() - t0 < budget; ++i) {
      const long long k = next_key++;
      const bool was_stopped = stopped;
      Call c = caller.call("db_insert",
                           args(scratch_->name(), "items",
                                {{"values", Value(Object{{"id", Value(std::int64_t(k))},
                                                         {"v", Value(std::int64_t(k))}})}}));
      ++calls;
      if (was_stopped) ++after_stop;
      std::lock_guard lock(m);
      if (proxy_failure(c)) {
        if (unanswered++ == 0) first_unanswered = c.message();
        continue;
      }
      if (!c.ok()) {
        failed.emplace_back(k, c.message());
        continue;
      }
      if (c.content != Value(Object{{"rows", Array{Value(Object{{"id", Value(std::int64_t(k))},
                                                                {"note", nullptr},
                                                                {"v", Value(std::int64_t(k))}})}},
                                    {"rows_affected", 1}}))
        wrong.push_back(json::write(c.content));
      inserted.insert(k);
      // Read it back through the proxy: whichever instance answers sees it.
      Call s =
          caller.call("db_select", args(scratch_->name(), "items",
                                        {{"filters", Value(Object{{"id", Value(std::int64_t(k))}})},
                                         {"columns", J(R"(["v"])")}}));
      ++calls;
      if (proxy_failure(s)) {
        if (unanswered++ == 0) first_unanswered = s.message();
      } else if (!s.ok() ||
                 s.content !=
                     Value(Object{{"count", 1},
                                  {"rows", Array{Value(Object{{"v", Value(std::int64_t(k))}})}}}))
        wrong.push_back("read back " + std::to_string(k) + ": " + s.message());
    }
  });
  stopper.join();

  const auto status = fleet[0].process.wait(30s);
  EXPECT_TRUE(status && status->exited && status->code == 0) << support::describe(status);
  std::set<long long> rows;
  for (const auto& [id, row] : stored()) rows.insert(id);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers, first: " << wrong.front();
  EXPECT_TRUE(failed.empty()) << failed.size() << " calls failed, first: " << failed.front().second;
  EXPECT_EQ(rows, inserted) << "rows differ from the successful answers";
  EXPECT_GT(after_stop.load(), 0) << "no call ran after the first instance was stopped";
  EXPECT_LE(unanswered, calls / 100) << "first: " << first_unanswered;

  // Both instances served calls, and each finished every request it started
  // (their request traces).
  auto traced = [](const support::Quarrow& q, std::string_view what) {
    std::istringstream out(q.process.out());
    int n = 0;
    for (std::string line; std::getline(out, line);) {
      if (line.find("uri=/mcp") != std::string::npos && line.find(what) != std::string::npos) ++n;
    }
    return n;
  };
  const int served0 = traced(fleet[0], "finished processing"),
            served1 = traced(fleet[1], "finished processing");
  EXPECT_GT(served0, 0);
  EXPECT_GT(served1, 0);
  EXPECT_EQ(traced(fleet[0], "started processing"), served0)
      << "the stopped instance left a request unanswered";
  EXPECT_EQ(traced(fleet[1], "started processing"), served1);
  rel::figure("fleet", "setup",
              "HAProxy 2.6 roundrobin, mode http, retries 3 + redispatch on connection failure; 2 "
              "quarrow over "
              "PgBouncer (pool 3)");
  rel::figure("fleet", "calls", calls.load());
  rel::figure("fleet", "calls_after_sigint", after_stop.load());
  rel::figure("fleet", "mcp_requests_served_by_instance_1", served0);
  rel::figure("fleet", "mcp_requests_served_by_instance_2", served1);
  rel::figure("fleet", "failed_calls", int(failed.size()));
  rel::figure("fleet", "calls_without_an_answer_from_quarrow", unanswered);
  if (unanswered > 0) rel::figure("fleet", "first_call_without_an_answer", first_unanswered);
  rel::figure("fleet", "wrong_answers", int(wrong.size()));
  rel::figure("fleet", "rows_verified", int(rows.size()));
  rel::figure("fleet", "rows_matching", rows == inserted ? "yes" : "no");
  rel::figure("fleet", "sigint_exit", support::describe(status));
}

}  // namespace
