// PostgreSQL under Patroni (three nodes, synchronous replication): writes
// through two quarrow instances on the multi-host URL with
// target_session_attrs=read-write while the leader changes. Whatever the
// event, every acknowledged insert is on every node afterwards and an insert
// that failed without "may have been applied" is on none. A second,
// read-only fleet reads from the standbys and is refused writes, before and
// after a switchover.

#include <gtest/gtest.h>

#include "ha/cluster.hpp"

namespace {

using namespace std::chrono_literals;
using json::Array;
using json::Object;
using json::Value;
using rel::Clock;

struct Patroni {
  static constexpr const char* which = "postgres";
  static constexpr const char* missing = "patroni or etcd missing: scripts/install-deps.sh --ha";
  static bool installed() { return ha::have("patroni") && ha::have("etcd"); }
  static constexpr const char* url = "QUARROW_HA_PG_URL";
  static constexpr const char* ports = "QUARROW_HA_PG_PORTS";
  static constexpr const char* node_url = "QUARROW_HA_PG_NODE_URL";
  static constexpr bool database = false;
};

class patroni : public ha::ClusterTest<Patroni> {
 protected:
  std::string leader() {
    EXPECT_TRUE(cluster_->run("pg-leader")) << cluster_->output();
    return cluster_->trimmed_output();
  }

  // Two quarrow instances, three writers each, through the event. The outage
  // is counted from the end of the event's command when it is a kill (it has
  // happened by then), from its start when it is a switchover (which the
  // command waits for).
  void failover(std::string_view name, const std::function<void()>& event,
                std::chrono::seconds bound, bool from_start = false) {
    auto q1 = support::start_quarrow({{"DATABASE_URL", url_}});
    auto q2 = support::start_quarrow({{"DATABASE_URL", url_}});
    ha::Load load(scratch_->name(), "events", {&q1, &q2}, 3);
    load.start();
    std::this_thread::sleep_for(1500ms);
    const auto before = Clock::now();
    event();
    const auto t = from_start ? before : Clock::now();
    // Until the new leader takes writes (the cluster heals itself), then a
    // little more.
    ASSERT_TRUE(ha::wait_for(
        [&] {
          return cluster_->run("pg-leader") &&
                 rel::Sql(url_).try_run("SELECT 1 WHERE NOT pg_is_in_recovery()").has_value();
        },
        bound))
        << "no leader after " << bound.count() << " s";
    std::this_thread::sleep_for(3s);
    load.stop();
    ASSERT_TRUE(cluster_->run("heal")) << cluster_->output();
    const ha::Summary s = ha::check_nodes(load.records(), nodes_, events(), t);
    ha::report("ha_postgres_" + std::string(name), s);
    ASSERT_GE(s.first_write_s, 0) << "no insert succeeded after the event";
    EXPECT_LT(s.first_write_s, double(bound.count())) << "writes came back too late";
    EXPECT_LT(s.longest_gap_s, double(bound.count())) << "writes came back too late";
    EXPECT_TRUE(q1.process.running() && q2.process.running());
  }
};

TEST_F(patroni, switchover) {
  failover(
      "switchover", [&] { EXPECT_TRUE(cluster_->run("pg-switchover")) << cluster_->output(); }, 60s,
      true);
}

// Patroni starts the postmaster again in place (or hands over when it cannot).
TEST_F(patroni, leader_postmaster_killed) {
  const std::string l = leader();
  failover(
      "postmaster_killed",
      [&] { EXPECT_TRUE(cluster_->run("pg-kill-postmaster " + l)) << cluster_->output(); }, 60s);
}

// The leader's Patroni and PostgreSQL are gone: its key expires (ttl 20 s)
// and the synchronous standby is promoted.
TEST_F(patroni, leader_node_lost) {
  const std::string l = leader();
  failover(
      "leader_lost", [&] { EXPECT_TRUE(cluster_->run("pg-kill-node " + l)) << cluster_->output(); },
      90s);
}

// A read-only fleet: target_session_attrs=prefer-standby, and a role whose
// sessions are read-only wherever they land.
TEST_F(patroni, read_only_fleet_on_the_standbys) {
  const std::string schema = scratch_->name();
  admin_->run("INSERT INTO " + events() + " VALUES (1, 'seed');\n" + "GRANT USAGE ON SCHEMA " +
              admin_->quoted(schema) + " TO quarrow_ro;\n" + "GRANT ALL ON ALL TABLES IN SCHEMA " +
              admin_->quoted(schema) + " TO quarrow_ro");
  // The grants and the table reach the standbys before the fleet starts.
  ASSERT_TRUE(ha::wait_for(
      [&] {
        for (const std::string& node : nodes_) {
          auto out = rel::Sql(node).try_run("SELECT count(*) FROM " + events());
          if (!out || *out != "1\n") return false;
        }
        return true;
      },
      20s));
  auto ro = support::start_quarrow({{"DATABASE_URL", cluster_->var("QUARROW_HA_PG_RO_URL")}});
  rel::Caller caller(ro.port, ro.authorization());

  // The nodes the fleet's sessions are on: "standby" or "primary" for each
  // node that has at least one.
  auto sessions = [&] {
    std::vector<std::string> where;
    for (const std::string& node : nodes_) {
      const auto rows = rel::Sql(node).query(
          "SELECT pg_is_in_recovery(), count(*) FROM pg_stat_activity WHERE usename = "
          "'quarrow_ro'");
      if (!rows.empty() && rows[0].size() == 2 && rows[0][1] != "0")
        where.push_back(rows[0][0] == "t" ? "standby" : "primary");
    }
    return where;
  };

  // Reads are served; writes are refused and not stored.
  auto reads_and_refusals = [&](std::string_view when) {
    for (int i = 0; i < 10; ++i) {
      rel::Call c = caller.call(
          "db_select", rel::args(schema, "events", {{"filters", Value(Object{{"id", 1}})}}));
      ASSERT_TRUE(c.ok()) << when << ": " << c.message();
      EXPECT_EQ(c.number("count"), 1) << json::write(c.content);
      c = caller.call("db_insert",
                      rel::args(schema, "events",
                                {{"values", Value(Object{{"id", 900000 + i}, {"note", "ro"}})}}));
      EXPECT_FALSE(c.ok()) << when << ": a write went through the read-only fleet";
      EXPECT_NE(c.message().find("read-only transaction"), std::string::npos)
          << when << ": " << c.message();
    }
  };
  reads_and_refusals("before the switchover");
  const auto before = sessions();
  ASSERT_FALSE(before.empty());
  for (const std::string& w : before)
    EXPECT_EQ(w, "standby") << "a read-only session on the primary";

  ASSERT_TRUE(cluster_->run("pg-switchover")) << cluster_->output();
  ASSERT_TRUE(cluster_->run("heal")) << cluster_->output();
  // Sessions broken by the switchover are replaced; one that now sits on the
  // promoted node keeps serving reads there (a session's attributes are
  // checked only when it opens), and the writes stay refused.
  for (int i = 0; i < 30; ++i) {
    if (caller.call("db_select", rel::args(schema, "events", {{"limit", 1}})).ok()) break;
    std::this_thread::sleep_for(200ms);
  }
  reads_and_refusals("after the switchover");
  std::string after;
  for (const std::string& w : sessions()) after += (after.empty() ? "" : ",") + w;
  rel::figure("ha_postgres_read_only", "sessions_after_switchover_on", after);

  for (const std::string& node : nodes_) {
    EXPECT_EQ(rel::Sql(node).run("SELECT count(*) FROM " + events() + " WHERE note = 'ro'"), "0\n")
        << node;
  }
}

}  // namespace
