#pragma once

// A high-availability cluster of this test alone (scripts/ha-servers.sh with
// a state folder of its own), a bounded write load through quarrow instances
// and the check that every node holds what the load was told.
//
//   ha::Cluster c("postgres");         // or "galera"; c.ok(), c.var("QUARROW_HA_PG_URL")
//   c.run("pg-switchover");            // any command of the script
//   ha::Load load(table, {&q1, &q2}, 3);  load.start(); ... load.stop();
//   ha::check_nodes(load.records(), node_urls, table);

#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "reliability/reliability.hpp"

namespace ha {

using namespace std::chrono_literals;
using rel::Clock;

constexpr std::string_view maybe_applied = "may have been applied";

inline double seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

class Cluster {
 public:
  explicit Cluster(const std::string& which) {
    const auto t0 = Clock::now();
    ok_ = run("start " + which);
    formation_s_ = seconds(t0, Clock::now());
    std::istringstream in(last_);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("export ")) continue;
      const auto eq = line.find('=');
      std::string value = line.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
        value = value.substr(1, value.size() - 2);
      vars_[line.substr(7, eq - 7)] = value;
    }
  }
  ~Cluster() { (void)run("stop"); }
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  bool ok() const { return ok_; }
  double formation_seconds() const { return formation_s_; }
  std::string var(const std::string& name) const {
    auto it = vars_.find(name);
    return it == vars_.end() ? "" : it->second;
  }
  // The URL of one node ("%s" in QUARROW_HA_*_NODE_URL is its port).
  std::string node_url(const std::string& pattern_var, const std::string& port) const {
    std::string url = var(pattern_var);
    url.replace(url.find("%s"), 2, port);
    return url;
  }
  std::vector<std::string> ports(const std::string& name) const {
    std::vector<std::string> out;
    std::istringstream in(var(name));
    for (std::string p; in >> p;) out.push_back(p);
    return out;
  }

  // Runs the script; its output (stdout and stderr) is kept for output().
  bool run(const std::string& args) {
    const auto out = dir_.path() / "script.out";
    const std::string command = "QUARROW_HA_STATE=" + rel::shell_quote(state_.string()) + " " +
                                rel::shell_quote(rel::source_dir() + "/scripts/ha-servers.sh") +
                                " " + args + " > " + rel::shell_quote(out.string()) + " 2>&1";
    const bool good = std::system(command.c_str()) == 0;
    last_ = rel::slurp(out);
    return good;
  }
  const std::string& output() const { return last_; }
  std::string trimmed_output() const {
    std::string s = last_;
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

 private:
  support::TempDir dir_;
  std::filesystem::path state_ = dir_.path() / "state";
  bool ok_ = false;
  double formation_s_ = 0;
  std::string last_;
  std::map<std::string, std::string> vars_;
};

// Whether the script's tools are installed (else the test is skipped).
inline bool have(const char* binary) {
  return std::system(("command -v " + std::string(binary) + " >/dev/null 2>&1").c_str()) == 0;
}

// One insert of the load.
struct Record {
  long long key = 0;
  bool ok = false;
  std::string message;
  Clock::time_point start, end;
};

// Writers through several quarrow instances, each inserting keys of its own
// into `table` of `schema`, until stop() (at most `budget`), pausing 20 ms
// between calls so that the load stays bounded.
class Load {
 public:
  Load(std::string schema, std::string table, std::vector<const support::Quarrow*> instances,
       int writers_per_instance, std::chrono::seconds budget = 120s)
      : schema_(std::move(schema)),
        table_(std::move(table)),
        instances_(std::move(instances)),
        per_instance_(writers_per_instance),
        budget_(budget) {}
  ~Load() { stop(); }

  void start() {
    const auto t0 = Clock::now();
    const int n = per_instance_ * int(instances_.size());
    for (int w = 0; w < n; ++w) {
      threads_.emplace_back([this, w, t0] {
        const support::Quarrow& q = *instances_[std::size_t(w) % instances_.size()];
        rel::Caller caller(q.port, q.authorization());
        caller.http().set_timeout(60s);
        std::vector<Record> mine;
        for (long long i = 1; !done_ && Clock::now() - t0 < budget_ && i < 100000; ++i) {
          Record r{.key = (w + 1) * 1000000LL + i};
          const json::Value id(std::int64_t(r.key));
          rel::Call c = caller.call(
              "db_insert",
              rel::args(schema_, table_,
                        {{"values", json::Value(json::Object{
                                        {"id", id}, {"note", "w" + std::to_string(w)}})}}));
          r.ok = c.ok();
          r.message = c.ok() ? "" : c.message();
          r.start = c.start;
          r.end = c.end;
          mine.push_back(r);
          std::this_thread::sleep_for(20ms);
        }
        std::lock_guard lock(m_);
        records_.insert(records_.end(), mine.begin(), mine.end());
      });
    }
  }
  void stop() {
    done_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  const std::vector<Record>& records() const { return records_; }

 private:
  std::string schema_, table_;
  std::vector<const support::Quarrow*> instances_;
  int per_instance_;
  std::chrono::seconds budget_;
  std::atomic<bool> done_{false};
  std::mutex m_;
  std::vector<std::thread> threads_;
  std::vector<Record> records_;
};

// Polls `condition` every 200 ms; false when it still fails after `limit`.
inline bool wait_for(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < limit) {
    if (condition()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return condition();
}

// What the load saw around one event.
struct Summary {
  int calls = 0, ok = 0, failed_plain = 0, failed_maybe = 0, failed_maybe_stored = 0;
  double first_write_s = -1;  // from the event to the end of the first later success
  // The outage as the writers saw it: the longest time between two inserts
  // completing successfully, among those that completed from 2 s before the
  // event on.
  double longest_gap_s = 0;
  std::string messages;
};

// Every acknowledged insert is on every node, and no insert that failed
// without "may have been applied" is on any. A standby may still be applying
// what it acknowledged: the check is repeated for up to 20 s before it fails.
inline Summary check_nodes(const std::vector<Record>& records,
                           const std::vector<std::string>& node_urls, const std::string& table,
                           Clock::time_point event) {
  Summary s;
  rel::MessageTally tally;
  for (const Record& r : records) {
    ++s.calls;
    if (r.ok) {
      ++s.ok;
      if (r.start >= event) {
        const double t = seconds(event, r.end);
        if (s.first_write_s < 0 || t < s.first_write_s) s.first_write_s = t;
      }
      continue;
    }
    tally.add(r.message);
    if (r.message.find(maybe_applied) != std::string::npos)
      ++s.failed_maybe;
    else
      ++s.failed_plain;
  }
  s.messages = tally.summary();
  std::vector<Clock::time_point> ends;
  for (const Record& r : records)
    if (r.ok && r.end >= event - 2s) ends.push_back(r.end);
  std::sort(ends.begin(), ends.end());
  for (std::size_t i = 1; i < ends.size(); ++i)
    s.longest_gap_s = std::max(s.longest_gap_s, seconds(ends[i - 1], ends[i]));

  for (const std::string& url : node_urls) {
    rel::Sql node(url);
    std::set<long long> stored;
    std::vector<long long> missing, unannounced;
    const auto t0 = Clock::now();
    do {
      stored.clear();
      missing.clear();
      unannounced.clear();
      std::string error;
      auto out = node.try_run("SELECT id FROM " + table, &error);
      if (out) {
        std::istringstream in(*out);
        for (std::string line; std::getline(in, line);)
          if (!line.empty()) stored.insert(std::stoll(line));
      }
      for (const Record& r : records) {
        const bool is_stored = stored.contains(r.key);
        if (r.ok && !is_stored) missing.push_back(r.key);
        if (!r.ok && is_stored && r.message.find(maybe_applied) == std::string::npos)
          unannounced.push_back(r.key);
      }
      if (missing.empty() && unannounced.empty()) break;
      std::this_thread::sleep_for(500ms);
    } while (Clock::now() - t0 < 20s);
    EXPECT_TRUE(missing.empty()) << missing.size() << " acknowledged inserts are not on the node "
                                 << url << ", the first " << missing.front();
    EXPECT_TRUE(unannounced.empty()) << unannounced.size() << " inserts that failed without \""
                                     << maybe_applied << "\" are on the node " << url;
    if (url == node_urls.front()) {
      for (const Record& r : records)
        if (!r.ok && stored.contains(r.key)) ++s.failed_maybe_stored;
    }
  }
  return s;
}

inline void report(std::string_view group, const Summary& s) {
  rel::figure(group, "calls", s.calls);
  rel::figure(group, "ok", s.ok);
  rel::figure(group, "failed_plain", s.failed_plain);
  rel::figure(group, "failed_may_have_been_applied", s.failed_maybe);
  rel::figure(group, "failed_may_have_been_applied_but_stored", s.failed_maybe_stored);
  rel::figure(group, "first_write_after_event_seconds", s.first_write_s);
  rel::figure(group, "longest_time_without_a_successful_write_seconds", s.longest_gap_s);
  rel::figure(group, "messages", s.messages);
}

// A suite's own cluster, formed once for all its tests and healed before and
// after each one, and a scratch schema (PostgreSQL) or database (MariaDB)
// with the table `events` that the load writes. `Traits` names the cluster:
//   which, missing       scripts/ha-servers.sh's cluster; why the suite is skipped
//   installed()          whether the cluster's programs are there
//   url, ports, node_url the script's variables for quarrow's URL, the nodes'
//                        ports and one node's URL
//   database             the scratch is a database: made on node 1 itself, and
//                        each node's URL names it
template <class Traits>
class ClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Traits::installed()) return;
    cluster_ = new Cluster(Traits::which);
    rel::figure(group(), "cluster_formation_seconds", cluster_->formation_seconds());
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  static std::string group() { return "ha_" + std::string(Traits::which); }

  void SetUp() override {
    if (cluster_ == nullptr) GTEST_SKIP() << Traits::missing;
    ASSERT_TRUE(cluster_->ok()) << cluster_->output();
    // Each test starts from three healthy members, whatever the last one left.
    ASSERT_TRUE(cluster_->run("heal")) << cluster_->output();
    url_ = cluster_->var(Traits::url);
    for (const std::string& port : cluster_->ports(Traits::ports))
      nodes_.push_back(cluster_->node_url(Traits::node_url, port));
    admin_.emplace(Traits::database ? nodes_.front() : url_);
    scratch_.emplace(*admin_, group());
    admin_->run("CREATE TABLE " + events() + " (id bigint PRIMARY KEY, note varchar(40))");
    if (Traits::database) {
      for (std::string& node : nodes_)
        node.replace(node.rfind('/') + 1, std::string::npos, scratch_->name());
    }
  }
  void TearDown() override {
    if (cluster_ != nullptr && cluster_->ok()) (void)cluster_->run("heal");
    scratch_.reset();
  }

  // The load's table, quoted for the nodes' SQL.
  std::string events() const { return scratch_->table("events"); }

  static inline Cluster* cluster_ = nullptr;
  std::string url_;
  std::vector<std::string> nodes_;
  std::optional<rel::Sql> admin_;
  std::optional<rel::Scratch> scratch_;
};

}  // namespace ha
