// MariaDB Galera (three nodes) behind HAProxy, which sends every connection
// to node 1 while it is Synced and Primary, else to a backup node. Writes
// through two quarrow instances while the node in use dies, and while the
// cluster loses its quorum; two instances writing the same rows through
// different nodes; and reads through another node right after a write.

#include <gtest/gtest.h>

#include "ha/cluster.hpp"

namespace {

using namespace std::chrono_literals;
using json::Array;
using json::Object;
using json::Value;
using rel::Clock;

// A MySQL URL option value, percent-encoded.
std::string encoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.')
      out.push_back(char(c));
    else {
      constexpr char hex[] = "0123456789ABCDEF";
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

struct Galera {
  static constexpr const char* which = "galera";
  static constexpr const char* missing =
      "galera-4 or haproxy missing: scripts/install-deps.sh --ha";
  static bool installed() {
    return std::filesystem::exists("/usr/lib/galera/libgalera_smm.so") && ha::have("haproxy");
  }
  static constexpr const char* url = "QUARROW_HA_MYSQL_URL";
  static constexpr const char* ports = "QUARROW_HA_GALERA_PORTS";
  static constexpr const char* node_url = "QUARROW_HA_GALERA_NODE_URL";
  static constexpr bool database = true;
};
using galera = ha::ClusterTest<Galera>;

TEST_F(galera, node_in_use_killed) {
  auto q1 = support::start_quarrow({{"DATABASE_URL", url_}});
  auto q2 = support::start_quarrow({{"DATABASE_URL", url_}});
  ha::Load load(scratch_->name(), "events", {&q1, &q2}, 3);
  load.start();
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(cluster_->run("galera-kill 1")) << cluster_->output();
  const auto t = Clock::now();
  std::this_thread::sleep_for(12s);
  load.stop();
  ASSERT_TRUE(cluster_->run("heal")) << cluster_->output();
  const ha::Summary s = ha::check_nodes(load.records(), nodes_, events(), t);
  ha::report("ha_galera_node_killed", s);
  ASSERT_GE(s.first_write_s, 0) << "no insert succeeded after the node died";
  EXPECT_LT(s.first_write_s, 30.0);
  EXPECT_LT(s.longest_gap_s, 30.0);
}

// Two of three nodes gone: the survivor is not a primary component and
// refuses work, so every write fails until an operator bootstraps it; nothing
// acknowledged is lost.
TEST_F(galera, quorum_lost_until_bootstrapped_by_hand) {
  auto q1 = support::start_quarrow({{"DATABASE_URL", url_}});
  auto q2 = support::start_quarrow({{"DATABASE_URL", url_}});
  ha::Load load(scratch_->name(), "events", {&q1, &q2}, 3);
  load.start();
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(cluster_->run("galera-kill 1")) << cluster_->output();
  std::this_thread::sleep_for(8s);
  const auto second = Clock::now();
  ASSERT_TRUE(cluster_->run("galera-kill 2")) << cluster_->output();
  // The survivor notices within the evs timeouts (6 s) and HAProxy's check
  // takes it out: from then on nothing may succeed.
  std::this_thread::sleep_for(20s);
  const auto bootstrap = Clock::now();
  ASSERT_TRUE(cluster_->run("galera-bootstrap 3")) << cluster_->output();
  const auto bootstrapped = Clock::now();
  std::this_thread::sleep_for(8s);
  load.stop();

  int ok_without_quorum = 0, failed_without_quorum = 0;
  for (const ha::Record& r : load.records()) {
    if (r.start < second + 10s || r.end > bootstrap) continue;
    (r.ok ? ok_without_quorum : failed_without_quorum)++;
  }
  EXPECT_EQ(ok_without_quorum, 0) << "writes succeeded without a primary component";
  EXPECT_GT(failed_without_quorum, 0);
  rel::figure("ha_galera_quorum_lost", "failed_while_without_quorum", failed_without_quorum);

  // Only node 3 held the data while it ran alone; the others rejoin from it.
  ASSERT_TRUE(cluster_->run("heal")) << cluster_->output();
  const ha::Summary s = ha::check_nodes(load.records(), nodes_, events(), second);
  ha::report("ha_galera_quorum_lost", s);
  std::optional<double> first_after_bootstrap;
  for (const ha::Record& r : load.records()) {
    if (!r.ok || r.start < bootstrapped) continue;
    const double t = ha::seconds(bootstrapped, r.end);
    if (!first_after_bootstrap || t < *first_after_bootstrap) first_after_bootstrap = t;
  }
  ASSERT_TRUE(first_after_bootstrap.has_value()) << "no insert succeeded after the bootstrap";
  rel::figure("ha_galera_quorum_lost", "first_write_after_bootstrap_seconds",
              *first_after_bootstrap);
  EXPECT_LT(*first_after_bootstrap, 30.0);
}

// Two instances insert the same keys at the same time, one through node 1 and
// one through node 2. Galera certifies one of each pair of conflicting
// transactions and rolls the other back: the loser must hear of it (the
// database's own error), and the winner's row is on every node.
TEST_F(galera, conflicting_writers_on_two_nodes) {
  auto qa = support::start_quarrow({{"DATABASE_URL", nodes_[0]}});
  auto qb = support::start_quarrow({{"DATABASE_URL", nodes_[1]}});
  constexpr int threads = 3, keys = 60;
  struct Outcome {
    bool ok = false;
    std::string message;
  };
  // outcome[writer][thread][key]
  std::vector<std::vector<std::vector<Outcome>>> outcome(
      2, std::vector<std::vector<Outcome>>(threads, std::vector<Outcome>(keys)));
  rel::parallel(2 * threads, [&](int w) {
    const int side = w % 2, t = w / 2;
    const support::Quarrow& q = side == 0 ? qa : qb;
    rel::Caller caller(q.port, q.authorization());
    for (int k = 0; k < keys; ++k) {
      const std::int64_t id = t * 1000 + k;
      rel::Call c = caller.call(
          "db_insert",
          rel::args(scratch_->name(), "events",
                    {{"values", Value(Object{{"id", id}, {"note", side == 0 ? "a" : "b"}})}}));
      outcome[side][t][k] = {c.ok(), c.ok() ? "" : c.message()};
    }
  });

  int both_ok = 0, deadlocks = 0, duplicates = 0, other = 0;
  rel::MessageTally tally;
  for (const std::string& node : nodes_) {
    std::map<long long, std::string> stored;
    for (const auto& row : rel::Sql(node).query("SELECT id, note FROM " + events()))
      stored[std::stoll(row[0])] = row[1];
    for (int t = 0; t < threads; ++t) {
      for (int k = 0; k < keys; ++k) {
        const long long id = t * 1000 + k;
        const Outcome& a = outcome[0][t][k];
        const Outcome& b = outcome[1][t][k];
        if (node == nodes_.front()) {
          if (a.ok && b.ok) ++both_ok;
          for (const Outcome* o : {&a, &b}) {
            if (o->ok) continue;
            tally.add(o->message);
            if (o->message.find("1213") != std::string::npos)
              ++deadlocks;
            else if (o->message.find("1062") != std::string::npos)
              ++duplicates;
            else
              ++other;
          }
        }
        // Nothing reported ok is rolled back: the row holds the winner's note.
        if (a.ok && !b.ok) {
          EXPECT_EQ(stored[id], "a") << "key " << id << " on " << node;
        }
        if (b.ok && !a.ok) {
          EXPECT_EQ(stored[id], "b") << "key " << id << " on " << node;
        }
        if (!a.ok && !b.ok) {
          const bool unknown = a.message.find(ha::maybe_applied) != std::string::npos ||
                               b.message.find(ha::maybe_applied) != std::string::npos;
          if (!unknown) {
            EXPECT_FALSE(stored.contains(id)) << "key " << id << " on " << node;
          }
        }
      }
    }
  }
  EXPECT_EQ(both_ok, 0) << "both inserts of one key reported ok";
  EXPECT_EQ(other, 0) << "conflicts that did not come back as the database's error: "
                      << tally.summary();
  rel::figure("ha_galera_conflicts", "pairs", threads * keys);
  rel::figure("ha_galera_conflicts", "deadlock_1213", deadlocks);
  rel::figure("ha_galera_conflicts", "duplicate_1062", duplicates);
  rel::figure("ha_galera_conflicts", "messages", tally.summary());
}

// A write acknowledged through node 1 and read at once through node 2: with
// wsrep_sync_wait set by the URL's init-command the read waits for the node
// to catch up and always sees it; without, it may not.
TEST_F(galera, read_through_another_node_sees_the_write_with_sync_wait) {
  auto writer = support::start_quarrow({{"DATABASE_URL", nodes_[0]}});
  auto waiting = support::start_quarrow(
      {{"DATABASE_URL", nodes_[1] + "?init-command=" + encoded("SET SESSION wsrep_sync_wait=1")}});
  auto plain = support::start_quarrow({{"DATABASE_URL", nodes_[1]}});
  rel::Caller w(writer.port, writer.authorization());
  rel::Caller r(waiting.port, waiting.authorization());
  rel::Caller p(plain.port, plain.authorization());
  int missed_waiting = 0, missed_plain = 0;
  constexpr int rounds = 150;
  for (int i = 0; i < rounds; ++i) {
    const Value id(std::int64_t(500000 + i));
    rel::Call c =
        w.call("db_insert", rel::args(scratch_->name(), "events",
                                      {{"values", Value(Object{{"id", id}, {"note", "w"}})}}));
    ASSERT_TRUE(c.ok()) << c.message();
    const auto select =
        rel::args(scratch_->name(), "events", {{"filters", Value(Object{{"id", id}})}});
    rel::Call plain_read = p.call("db_select", select);
    rel::Call waited = r.call("db_select", select);
    ASSERT_TRUE(waited.ok() && plain_read.ok()) << waited.message() << plain_read.message();
    if (waited.number("count") != 1) ++missed_waiting;
    if (plain_read.number("count") != 1) ++missed_plain;
  }
  EXPECT_EQ(missed_waiting, 0) << "reads with wsrep_sync_wait missed acknowledged writes";
  rel::figure("ha_galera_sync_wait", "rounds", rounds);
  rel::figure("ha_galera_sync_wait", "missed_with_sync_wait", missed_waiting);
  rel::figure("ha_galera_sync_wait", "missed_without", missed_plain);
}

}  // namespace
