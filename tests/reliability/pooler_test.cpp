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

// Fixture for tests that need one PostgreSQL table and a pooler in front of it. Two paths lead to
// the same rows: quarrow goes through the PgBouncer, while `admin_` connects to the server
// directly, so `stored()` can check what quarrow's answers claim without relying on the path under
// test.
class pooler : public ::testing::Test {
 protected:
  void SetUp() override {
    pg_url_ = rel::env_or_empty("QUARROW_TEST_PG_URL");
    // GTEST_SKIP returns from SetUp here and the test body does not run, but GoogleTest still
    // calls TearDown. All the optionals are then empty, which is why TearDown only uses `reset()`,
    // a no-op on an empty optional.
    if (pg_url_.empty()) GTEST_SKIP() << "QUARROW_TEST_PG_URL is not set";
    admin_.emplace(pg_url_);
    scratch_.emplace(*admin_, "rel_pool");
    admin_->run("CREATE TABLE " + scratch_->table("items") +
                " (id bigint PRIMARY KEY, v bigint NOT NULL, note text)");
    bouncer_.emplace(pg_url_, 3);
  }
  // The pooler goes first, so that its server connections are not left on the table when the
  // scratch schema is released. `scratch_` was built on `*admin_`, so it has to go while `admin_`
  // still exists.
  void TearDown() override {
    bouncer_.reset();
    scratch_.reset();
  }

  // Every row of the table, read directly from PostgreSQL: id -> (v, note).
  std::map<long long, std::pair<long long, std::string>> stored() {
    std::map<long long, std::pair<long long, std::string>> rows;
    for (const auto& r : admin_->query("SELECT id, v, note FROM " + scratch_->table("items"))) {
      // A row without exactly three fields is left out of the map, so it would show up later as a
      // difference from the model. `std::stoll` throws on text that is not a number.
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
  // These are references to the worker's own containers and to the shared tally, so all of them
  // must outlive the Round.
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

  // Records the outcome and returns nothing, so a round goes on after a mismatch. A failed call
  // lands in both `errors` and `wrong`; a successful call with other content lands only in
  // `wrong`. Each call counts once in `calls`, whatever its result.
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
  // The number of rows a statement filtered on these ids should touch: one for each key the model
  // holds. It reads the model as it is now, so expectations must be built before the model takes
  // over the effect of the same call.
  Value count_of(std::initializer_list<long long> keys) const {
    int n = 0;
    for (long long k : keys) n += has(k) ? 1 : 0;
    return Value(n);
  }
  void set_v(long long k, long long v) {
    // The guard matters because `model[k]` would create a missing key, and the model would then
    // claim a row that no answer reported.
    if (has(k)) model[k].first = v;
  }

  // Each expectation follows from what the earlier answers of the round said.
  void run(rel::Caller& q, long long base) {
    // A round uses four consecutive ids, so bases must be at least 4 apart. For base 1010 the keys
    // are 1010 to 1013.
    const long long k1 = base, k2 = base + 1, k3 = base + 2, k4 = base + 3;
    const std::string note = "n" + std::to_string(base);
    Call c = q.call("db_insert", args(schema, "items", {{"values", item(k1, 0, note)}}));
    // PostgreSQL returns the stored rows.
    check(c, "insert", Value(Object{{"rows", Array{item(k1, 0, note)}}, {"rows_affected", 1}}));
    // The model changes after the check and only when the call succeeded, even if the content was
    // wrong. Later expectations therefore follow the reported success: had this insert failed, the
    // next select would be expected to return no rows and the update to touch 0.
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
    // Assigned from right to left: k3 gets the pair, then k2 copies it. Inserting into a std::map
    // leaves references to other elements valid, so the chain is well defined.
    if (c.ok()) model[k2] = model[k3] = {0, note};

    c = q.call(
        "db_update",
        args(schema, "items",
             {{"updates", Array{Object{{"values", J(R"({"v": 2})")}, {"filters", key(k1)}},
                                Object{{"values", J(R"({"v": 5})")}, {"filters", key(k2)}}}}}));
    // One count for each update in the order sent, then their sum. With both keys present that is
    // [1, 1] and 2; if k1 had never been inserted it would be [0, 1] and 1.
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
    // The insert of k4 always adds 1, while the update and the delete add 1 only if their row
    // exists. In a round without failures this is 1 + 1 + 1 = 3. It is computed before the model
    // loses k1 below.
    const int changed = 1 + (has(k2) ? 1 : 0) + (has(k1) ? 1 : 0);
    check(c, "transaction",
          Value(Object{{"committed", true},
                       {"operations", Array{1, count_of({k2}), count_of({k1})}},
                       {"rows_affected", changed}}));
    // All three effects are applied together or not at all, mirroring the transaction. After a
    // failed answer the model keeps k1 and the old value of k2, and the select that follows checks
    // exactly that.
    if (c.ok()) model[k4] = {7, note}, set_v(k2, 6), model.erase(k1);

    c = q.call("db_select",
               args(schema, "items",
                    {{"filters",
                      Value(Object{{"id", Value(Object{{"in", Array{Value(std::int64_t(k1)),
                                                                    Value(std::int64_t(k2))}}})}})},
                     {"order_by", J(R"([{"column": "id"}])")}}));
    // Built in ascending id order to match the `order_by` of the call. After a clean round k1 is
    // gone and k2 holds 6, so one row is expected; after a failed transaction both are, with the
    // values 2 and 5.
    Array expected_rows;
    for (long long k : {k1, k2}) {
      if (has(k)) expected_rows.push_back(item(k, model[k].first, model[k].second));
    }
    check(c, "select in",
          Value(Object{{"count", int(expected_rows.size())}, {"rows", expected_rows}}));

    c = q.call("db_delete", args(schema, "items", {{"filters", key(k3)}}));
    check(c, "delete", Value(Object{{"rows_affected", count_of({k3})}}));
    // A clean round leaves two rows behind, k2 with v = 6 and k4 with v = 7. Over 20 workers and 3
    // rounds the final comparison therefore covers 120 rows.
    if (c.ok()) model.erase(k3);
  }
};

// Each worker keeps a private model of its own keys, so its expectations hold whatever the others
// do at the same time. The models are joined at the end and compared with a direct read of the
// whole table.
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
    // Worker 0 uses bases 1000, 1010 and 1020, worker 1 starts at 2000. The highest offset within
    // a worker is 20 + 3 = 23, far below the step of 1000, so no two workers share a key. More
    // than 100 rounds would break that.
    for (int r = 0; r < rounds; ++r) round.run(caller, 1000LL * (w + 1) + 10 * r);
    std::lock_guard lock(m);
    // `merge` moves over only keys that `model` does not have yet and silently leaves duplicates
    // in `mine`, so it relies on the workers' key ranges being disjoint.
    model.merge(mine);
    wrong.insert(wrong.end(), mine_wrong.begin(), mine_wrong.end());
    calls += round.calls;
  });
  const double seconds = rel::ms_since(t0) / 1000;

  const auto rows = stored();
  // The streamed message is evaluated only when the expectation fails, so `front()` is not called
  // on an empty vector.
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

// A role made read-only and time-limited by ALTER ROLE, with the SQL of
// docs/how-to/pgbouncer.md, behind PgBouncer in transaction mode: every write
// tool is refused by the server and changes nothing, reads work with the
// primary key shown, and a pooled session reports both settings. The same
// settings asked for in the URL's `options` are refused by the pooler, or,
// when it ignores that parameter, silently lost.
TEST_F(pooler, role_settings_make_pooled_sessions_read_only_and_url_options_do_not) {
  const std::string database = rel::PgUrl::parse(pg_url_).database;
  // PostgreSQL roles belong to the whole server, not to a schema, so the scratch schema does not
  // isolate them. The process id keeps concurrent runs on one server apart.
  const std::string reader = "rel_reader_" + std::to_string(::getpid());
  const std::string reader_password = "reader-secret";
  admin_->run("INSERT INTO " + scratch_->table("items") + " VALUES (1, 10, 'one')");
  std::string sql = rel::doc_block("docs/how-to/pgbouncer.md", "pgbouncer reader role");
  // The names in the page's SQL are replaced below but its password is not, and the same password
  // is used to log in through the pooler. If the page changes it, the test stops here instead of
  // failing later at the login.
  ASSERT_NE(sql.find("'" + reader_password + "'"), std::string::npos) << sql;
  sql = rel::replace_word(sql, "quarrow_reader", reader);
  sql = rel::replace_word(sql, "shop", database);
  sql = rel::replace_word(sql, "public", scratch_->name());
  // Drops the role on every way out of the test, including a failed ASSERT. It is declared before
  // the pooler and the quarrow instances that use the role, so it is destroyed after them, yet
  // before TearDown releases the schema. DROP OWNED comes first because PostgreSQL refuses to drop
  // a role that still holds privileges.
  struct DropRole {
    rel::Sql& admin;
    std::string role;
    ~DropRole() { (void)admin.try_run("DROP OWNED BY " + role + ";\nDROP ROLE IF EXISTS " + role); }
  } drop{*admin_, reader};
  (void)admin_->try_run("DROP OWNED BY " + reader + ";\nDROP ROLE IF EXISTS " + reader);
  admin_->run(sql);

  // A pooler separate from the fixture's, because this one must also accept the reader's login.
  rel::PgBouncer bouncer(pg_url_, 3, {{reader, reader_password}});
  const std::string reader_url = bouncer.url_as(reader, reader_password);
  // What a pooled session of the role has, asked through the pooler.
  rel::Sql as_reader(reader_url);
  EXPECT_EQ(as_reader.query("SHOW default_transaction_read_only"),
            (std::vector<std::vector<std::string>>{{"on"}}));
  EXPECT_EQ(as_reader.query("SHOW statement_timeout"),
            (std::vector<std::vector<std::string>>{{"5s"}}));

  auto q = support::start_quarrow({{"DATABASE_URL", reader_url}});
  rel::Caller caller(q.port, q.authorization());
  const std::string& schema = scratch_->name();
  const Value one = J(R"({"id": 1, "note": "one", "v": 10})");

  Call c = caller.call("db_select", args(schema, "items"));
  EXPECT_TRUE(c.ok()) << c.message();
  EXPECT_EQ(c.content, Value(Object{{"count", 1}, {"rows", Array{one}}}));
  c = caller.call("db_describe_table", args(schema, "items"));
  ASSERT_TRUE(c.ok()) << c.message();
  const std::string described = json::write(c.content);
  // This is a match on the serialized text, so it needs these four fields next to each other and
  // in this order. A change in how the description is written breaks it even when the key is still
  // reported.
  EXPECT_NE(
      described.find(
          R"("name":"id","native_type":"pg_catalog.int8","nullable":false,"primary_key":true)"),
      std::string::npos)
      << "the primary key is not shown to the role: " << described;

  struct Write {
    const char* tool;
    Value arguments;
    const char* refused;  // the statement the server names
  };
  const Value key = J(R"({"id": 1})");
  // Covers single, batch and transaction forms. The transaction expects INSERT because its first
  // operation is already refused and the delete is not reached.
  const std::vector<Write> writes = {
      {"db_insert", args(schema, "items", {{"values", J(R"({"id": 2, "v": 20})")}}), "INSERT"},
      {"db_insert",
       args(schema, "items", {{"rows", J(R"([{"id": 3, "v": 30}, {"id": 4, "v": 40}])")}}),
       "INSERT"},
      {"db_update", args(schema, "items", {{"values", J(R"({"v": 11})")}, {"filters", key}}),
       "UPDATE"},
      {"db_update",
       args(schema, "items",
            {{"updates", Array{Object{{"values", J(R"({"v": 12})")}, {"filters", key}}}}}),
       "UPDATE"},
      {"db_delete", args(schema, "items", {{"filters", key}}), "DELETE"},
      {"db_delete", args(schema, "items", {{"allow_all", true}}), "DELETE"},
      {"db_transaction",
       Value(Object{{"operations",
                     Array{args(schema, "items",
                                {{"operation", "insert"}, {"values", J(R"({"id": 5, "v": 50})")}}),
                           args(schema, "items", {{"operation", "delete"}, {"filters", key}})}}}),
       "INSERT"},
  };
  for (const auto& w : writes) {
    c = caller.call(w.tool, w.arguments);
    EXPECT_FALSE(c.ok()) << w.tool << " " << json::write(w.arguments) << " succeeded";
    // The exact PostgreSQL wording matters: it shows that the read-only setting caused the
    // refusal. A plain lack of privileges would read "permission denied" and fail the test.
    EXPECT_NE(c.message().find(std::string("cannot execute ") + w.refused +
                               " in a read-only transaction"),
              std::string::npos)
        << w.tool << ": " << c.message();
  }
  EXPECT_EQ(stored(), (std::map<long long, std::pair<long long, std::string>>{{1, {10, "one"}}}))
      << "a refused write changed the table";
  // Without REFERENCES, SELECT alone shows no primary key.
  admin_->run("REVOKE REFERENCES ON " + scratch_->table("items") + " FROM " + reader);
  // The table was already described once, so the schema is refreshed before asking again;
  // otherwise the answer could still reflect the state before the REVOKE.
  c = caller.call("db_refresh_schema", Value(Object{}));
  ASSERT_TRUE(c.ok()) << c.message();
  c = caller.call("db_describe_table", args(schema, "items"));
  ASSERT_TRUE(c.ok()) << c.message();
  EXPECT_EQ(json::write(c.content).find(R"("primary_key":true)"), std::string::npos)
      << json::write(c.content);
  EXPECT_TRUE(caller.call("db_select", args(schema, "items")).ok());
  q.process.signal(SIGINT);
  (void)q.process.wait(10s);

  // The same settings in the URL. PgBouncer refuses the startup parameter...
  const std::string in_url = "?options=-c%20default_transaction_read_only%3Don";
  {
    // The last argument names only `extra_float_digits`, so `options` is not among the startup
    // parameters this pooler ignores and the connection is refused.
    rel::PgBouncer strict(pg_url_, 3, {}, "extra_float_digits");
    support::ProcessOptions o;
    o.env = {{"DATABASE_URL", strict.url() + in_url},
             {"HOST", "127.0.0.1"},
             {"PORT", std::to_string(support::free_port())},
             {"NO_COLOR", "1"},
             {"BASIC_AUTH_USERNAME", "test"},
             {"BASIC_AUTH_PASSWORD", "secret"}};
    // Started as a bare process because it is expected to exit by itself rather than serve. An
    // empty status, meaning it still ran after 30 s, fails the check below, as does an end by
    // signal.
    auto p = support::Process::start(o);
    const auto status = p.wait(30s);
    EXPECT_TRUE(status && status->exited && status->code != 0) << support::describe(status) << "\n"
                                                               << p.out() << p.err();
    EXPECT_NE((p.out() + p.err()).find("unsupported startup parameter: options"), std::string::npos)
        << p.out() << p.err();
  }
  // ... or, told to ignore it, drops it: the session is not read-only.
  auto lost = support::start_quarrow({{"DATABASE_URL", bouncer.url() + in_url}});
  rel::Caller lost_caller(lost.port, lost.authorization());
  // This URL logs in as the pooler's ordinary user, not the reader, so `options` is the only thing
  // that could make the session read-only. The insert succeeding is the proof that it was lost.
  c = lost_caller.call("db_insert",
                       args(schema, "items", {{"values", J(R"({"id": 2, "v": 20})")}}));
  EXPECT_TRUE(c.ok()) << "options= reached the server through the pooler: " << c.message();
  EXPECT_EQ(stored().size(), 2u);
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
  // The signal comes 2 s into a budget of 6 s, which leaves about 4 s of load on the remaining
  // instance. `stopped` is set only after the signal has been sent.
  std::thread stopper([&] {
    std::this_thread::sleep_for(2s);
    fleet[0].process.signal(SIGINT);
    stopped = true;
  });
  rel::parallel(workers, [&](int) {
    // The proxy may pick either instance, so the first one's credentials must be valid on both.
    rel::Caller caller(proxy.port(), fleet[0].authorization());
    for (int i = 0; i < 2000 && rel::Clock::now() - t0 < budget; ++i) {
      const long long k = next_key++;
      // Read before the call, so `after_stop` counts only inserts begun after the signal and not
      // those that were in flight when it came.
      const bool was_stopped = stopped;
      Call c = caller.call("db_insert",
                           args(scratch_->name(), "items",
                                {{"values", Value(Object{{"id", Value(std::int64_t(k))},
                                                         {"v", Value(std::int64_t(k))}})}}));
      ++calls;
      if (was_stopped) ++after_stop;
      // Held until the end of the iteration, so it also covers the read-back: inserts run
      // concurrently, read-backs one at a time. Each `continue` releases it.
      std::lock_guard lock(m);
      if (proxy_failure(c)) {
        // Only the first message is kept. The key is not added to `inserted`, so if the insert was
        // stored after all, the final comparison of rows with `inserted` fails.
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
      // Reached even when the content was wrong, since the answer still reported a success and the
      // row must exist.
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
  // The stopper thread uses `fleet[0].process`, so it must have ended before this thread waits on
  // the same process.
  stopper.join();

  const auto status = fleet[0].process.wait(30s);
  EXPECT_TRUE(status && status->exited && status->code == 0) << support::describe(status);
  std::set<long long> rows;
  for (const auto& [id, row] : stored()) rows.insert(id);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers, first: " << wrong.front();
  EXPECT_TRUE(failed.empty()) << failed.size() << " calls failed, first: " << failed.front().second;
  EXPECT_EQ(rows, inserted) << "rows differ from the successful answers";
  EXPECT_GT(after_stop.load(), 0) << "no call ran after the first instance was stopped";
  // Integer division: 1,550 calls allow 15 without an answer, and fewer than 100 calls allow none.
  EXPECT_LE(unanswered, calls / 100) << "first: " << first_unanswered;

  // Both instances served calls, and each finished every request it started
  // (their request traces).
  auto traced = [](const support::Quarrow& q, std::string_view what) {
    // Counts the captured output lines that contain both the /mcp path and the given phrase. For
    // the first instance this runs after the process has exited, so its output has come to an end.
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
  // A request cut off by the shutdown would have a start line and no finish line, making the two
  // counts differ.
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

// The health check of docs/how-to/several-instances.md, a db_select through
// HAProxy's http-check: two instances, each on a PgBouncer of its own; when
// one PgBouncer stops, HAProxy marks that instance DOWN while calls through
// it keep succeeding, and UP again once the PgBouncer is back.
TEST_F(pooler, database_health_check_takes_out_the_instance_whose_database_is_down) {
  // Both poolers lead to the same database, so stopping this one cuts off only the instance behind
  // it.
  rel::PgBouncer second(pg_url_, 3);
  std::vector<support::Quarrow> fleet;
  fleet.push_back(support::start_quarrow({{"DATABASE_URL", bouncer_->url()}}));
  fleet.push_back(support::start_quarrow({{"DATABASE_URL", second.url()}}));

  std::string backend = rel::doc_block("docs/how-to/several-instances.md", "haproxy health check");
  // Demands exactly one match, so a changed page cannot leave an example value in place or have
  // the wrong one replaced. An ASSERT inside a lambda returns only from the lambda, hence the
  // HasFatalFailure check after the calls.
  auto replace_once = [&](const std::string& what, const std::string& by) {
    const auto at = backend.find(what);
    ASSERT_NE(at, std::string::npos) << "no " << what << " in the page's backend:\n" << backend;
    ASSERT_EQ(backend.find(what, at + 1), std::string::npos) << what << " twice in:\n" << backend;
    backend.replace(at, what.size(), by);
  };
  replace_once("'Basic bWNwOmNoYW5nZS1tZQ=='", "'" + fleet[0].authorization() + "'");
  replace_once(R"("schema":"public","table":"health")",
               R"("schema":")" + scratch_->name() + R"(","table":"items")");
  // The first address becomes `fleet[0]` and the second `fleet[1]`. The rest of the test relies on
  // this order, with q2 as the instance behind `second`.
  replace_once("10.0.0.11:8787", "127.0.0.1:" + std::to_string(fleet[0].port));
  replace_once("10.0.0.12:8787", "127.0.0.1:" + std::to_string(fleet[1].port));
  if (HasFatalFailure()) return;
  rel::HaProxy proxy(rel::HaProxy::Backend{backend});

  auto wait_status = [&](std::string_view server, std::string_view status, auto timeout) {
    const auto until = rel::Clock::now() + timeout;
    while (proxy.server_status(server) != status && rel::Clock::now() < until)
      std::this_thread::sleep_for(100ms);
    // Asks once more after the loop, so a change that arrives right at the timeout still counts.
    return proxy.server_status(server) == status;
  };
  rel::Caller caller(proxy.port(), fleet[0].authorization());
  // Calls through HAProxy; the number that failed.
  auto failures = [&](int n) {
    int failed = 0;
    for (int i = 0; i < n; ++i) {
      Call c = caller.call("db_select", args(scratch_->name(), "items", {{"limit", 1}}));
      if (!c.ok()) ++failed;
    }
    return failed;
  };
  ASSERT_TRUE(wait_status("q1", "UP", 10s) && wait_status("q2", "UP", 10s))
      << "q1 " << proxy.server_status("q1") << ", q2 " << proxy.server_status("q2") << "\n"
      << proxy.log();
  EXPECT_EQ(failures(10), 0);

  const auto t_stop = rel::Clock::now();
  second.stop();
  // Bypasses HAProxy to show that the instance itself fails without its database. Otherwise the
  // DOWN state could have some other cause.
  Call direct = rel::Caller(fleet[1].port, fleet[1].authorization())
                    .call("db_select", args(scratch_->name(), "items", {{"limit", 1}}));
  EXPECT_FALSE(direct.ok()) << "the instance answered without its database";
  // With checks every 2 s and two failures needed, as the setup figure says, DOWN is due roughly 2
  // to 4 s after the stop plus the time a check takes. The 15 s leave slack for a slow machine.
  ASSERT_TRUE(wait_status("q2", "DOWN", 15s)) << "q2 is " << proxy.server_status("q2") << "\n"
                                              << proxy.log();
  const double down_after = rel::ms_since(t_stop) / 1000;
  // The line the page shows.
  EXPECT_NE(proxy.log().find("Server quarrow/q2 is DOWN, reason: Layer7 invalid response, info: "
                             "\"HTTP content check did not match\""),
            std::string::npos)
      << proxy.log();
  EXPECT_EQ(proxy.server_status("q1"), "UP");
  EXPECT_EQ(failures(20), 0) << "calls through HAProxy failed while q2 was out";

  const auto t_start = rel::Clock::now();
  second.start();
  // The instance was not restarted, so coming UP again also shows that quarrow reconnected by
  // itself.
  ASSERT_TRUE(wait_status("q2", "UP", 20s)) << "q2 is " << proxy.server_status("q2") << "\n"
                                            << proxy.log();
  const double up_after = rel::ms_since(t_start) / 1000;
  // Taken once q2 is UP and before the calls, so any growth comes after its return. Successful
  // calls alone would not show this, since q1 could have answered them all.
  const long long served_before = proxy.server_requests("q2");
  EXPECT_EQ(failures(20), 0);
  EXPECT_GT(proxy.server_requests("q2"), served_before) << "q2 is UP but was given no call";
  rel::figure("health_check", "setup",
              "HAProxy 2.6 http-check db_select limit 1, inter 2s fall 2 rise 2; 2 quarrow, each "
              "on its own PgBouncer");
  rel::figure("health_check", "seconds_to_down", down_after);
  rel::figure("health_check", "seconds_to_up", up_after);
}

}  // namespace
