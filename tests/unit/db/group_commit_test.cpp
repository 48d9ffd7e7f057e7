#include "db/group_commit.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Group commit's decisions without threads or a database: the queue played
// through with made-up orders of arrival, and groups run on a fake
// connection that logs what it is asked to run and fails where a case says.

namespace {

namespace gc = db::group_commit;
using db::WriteScope;

TEST(group_commit, groupable_statements) {
  struct Case {
    std::string_view sql;
    bool groupable;
  };
  const Case cases[] = {
      {"INSERT INTO t VALUES (1)", true},
      {"  \n\tupdate t SET a = 1", true},
      {"Delete FROM t", true},
      {"REPLACE INTO t VALUES (1)", true},
      {"INSERT\nINTO t VALUES (1)", true},
      {"INSERT OR ROLLBACK INTO t VALUES (1)", true},
      {"BEGIN", false},
      {"COMMIT", false},
      {"PRAGMA foreign_keys=OFF", false},
      {"VACUUM", false},
      {"SELECT 1", false},
      {"INSERT", false},
      {"INSERTED", false},
      {"INSERT(", false},
      {"WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.sql);
    EXPECT_EQ(gc::groupable(tc.sql), tc.groupable);
  }
}

// Each scenario is a list of events with the queue's answer as text:
//   arrive | arrive alone -> "N leads" | "N waits"
//   take                  -> "group N+M" (M writes from ticket N)
//   end K                 -> "next N" | "none" (the first K queued writes leave)
struct QueueEvent {
  std::string_view event, answer;
};

struct QueueScenario {
  std::string_view name;
  std::vector<QueueEvent> events;
};

std::vector<QueueScenario> queue_scenarios() {
  std::vector<QueueEvent> many = {{"arrive", "1 leads"}, {"take", "group 1+1"}};
  for (int i = 2; i <= 71; ++i) many.push_back({"arrive", ""});
  many.push_back({"end 1", "next 2"});
  many.push_back({"take", "group 2+64"});
  many.push_back({"end 64", "next 66"});
  many.push_back({"take", "group 66+6"});
  many.push_back({"end 6", "none"});
  return {
      {"a lone write leads at once and alone",
       {{"arrive", "1 leads"}, {"take", "group 1+1"}, {"end 1", "none"}, {"arrive", "2 leads"}}},
      {"writes arriving while a group runs form the next group",
       {{"arrive", "1 leads"},
        {"take", "group 1+1"},
        {"arrive", "2 waits"},
        {"arrive", "3 waits"},
        {"arrive", "4 waits"},
        {"end 1", "next 2"},
        {"take", "group 2+3"},
        {"end 3", "none"}}},
      {"a write arriving after the hand-over, before the take, joins",
       {{"arrive", "1 leads"},
        {"take", "group 1+1"},
        {"arrive", "2 waits"},
        {"end 1", "next 2"},
        {"arrive", "3 waits"},
        {"take", "group 2+2"},
        {"end 2", "none"}}},
      {"no arrival leads while the lead is handed over",
       {{"arrive", "1 leads"},
        {"take", "group 1+1"},
        {"arrive", "2 waits"},
        {"end 1", "next 2"},
        {"arrive", "3 waits"}}},
      {"a write that runs alone closes the group before it and runs by itself",
       {{"arrive", "1 leads"},
        {"take", "group 1+1"},
        {"arrive", "2 waits"},
        {"arrive alone", "3 waits"},
        {"arrive", "4 waits"},
        {"end 1", "next 2"},
        {"take", "group 2+1"},
        {"end 1", "next 3"},
        {"take", "group 3+1"},
        {"end 1", "next 4"},
        {"take", "group 4+1"},
        {"end 1", "none"}}},
      {"a leader that runs alone takes nobody with it",
       {{"arrive", "1 leads"},
        {"take", "group 1+1"},
        {"arrive alone", "2 waits"},
        {"arrive", "3 waits"},
        {"end 1", "next 2"},
        {"take", "group 2+1"},
        {"end 1", "next 3"}}},
      {"an abandoned run lets only its leader go; the others lead next",
       {{"arrive", "1 leads"},
        {"take", "group 1+1"},
        {"arrive", "2 waits"},
        {"arrive", "3 waits"},
        {"end 1", "next 2"},
        {"take", "group 2+2"},
        {"end 1", "next 3"},
        {"take", "group 3+1"},
        {"end 1", "none"}}},
      {"at most 64 writes share a COMMIT", many},
  };
}

TEST(group_commit, queue_decides_who_leads_and_who_joins) {
  for (const auto& tc : queue_scenarios()) {
    SCOPED_TRACE(tc.name);
    gc::Queue queue;
    for (const auto& [event, answer] : tc.events) {
      SCOPED_TRACE(event);
      std::string got;
      if (event.starts_with("arrive")) {
        const auto a = queue.arrive(event == "arrive alone");
        got = std::to_string(a.ticket) + (a.lead ? " leads" : " waits");
      } else if (event == "take") {
        const auto g = queue.take();
        got = "group " + std::to_string(g.first) + "+" + std::to_string(g.size);
      } else {
        const auto next = queue.ended(std::stoul(std::string(event.substr(4))));
        got = next ? "next " + std::to_string(*next) : "none";
      }
      if (!answer.empty()) {
        EXPECT_EQ(got, answer);
      }
    }
  }
}

TEST(group_commit, member_savepoint_ends) {
  struct Case {
    std::string_view name;
    WriteScope scope;
    bool succeeded, deferred;
    gc::MemberEnd end;
  };
  const Case cases[] = {
      {"statement_succeeds", WriteScope::Statement, true, false, {false, false}},
      {"statement_fails_keeps_its_leftovers", WriteScope::Statement, false, false, {false, false}},
      {"statement_leaves_violation", WriteScope::Statement, true, true, {true, true}},
      {"statement_fails_with_violation", WriteScope::Statement, false, true, {false, true}},
      {"transaction_succeeds", WriteScope::Transaction, true, false, {false, false}},
      {"transaction_fails", WriteScope::Transaction, false, false, {false, true}},
      {"transaction_leaves_violation", WriteScope::Transaction, true, true, {true, true}},
      {"transaction_fails_with_violation", WriteScope::Transaction, false, true, {false, true}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(gc::end_member(tc.scope, tc.succeeded, tc.deferred), tc.end);
  }
}

// A connection that runs nothing: it logs each statement, keeps track of the
// open transaction and of deferred violations, and fails the statements a
// case names ("BEGIN#2": the second BEGIN) with "{statement} failed".
class FakeConnection {
 public:
  explicit FakeConnection(std::set<std::string> failing) : failing_(std::move(failing)) {}

  Result<void> exec(std::string_view sql) {
    log.emplace_back(sql);
    const std::string key = std::string(sql) + "#" + std::to_string(++count_[std::string(sql)]);
    if (failing_.contains(key)) return fail(std::string(sql) + " failed");
    if (sql == "BEGIN") in_transaction_ = true;
    if (sql == "COMMIT") in_transaction_ = false;
    if (sql == "SAVEPOINT member") deferred_at_savepoint_ = deferred;
    if (sql == "ROLLBACK TO member") deferred = deferred_at_savepoint_;
    return {};
  }
  bool in_transaction() const { return in_transaction_; }
  std::optional<Error> deferred_violation() const {
    if (!deferred) return std::nullopt;
    return Error("FOREIGN KEY constraint failed");
  }
  template <class Work>
  Result<void> write_alone(WriteScope scope, const Work& work) {
    log.emplace_back(scope == WriteScope::Statement ? "alone statement" : "alone transaction");
    return work(*this);
  }
  void settle() {
    log.emplace_back("settle");
    in_transaction_ = false;
    deferred = false;
  }
  // Ends the transaction, as a ROLLBACK conflict clause or a full disk does.
  void lose_transaction() {
    in_transaction_ = false;
    deferred = false;
  }

  std::vector<std::string> log;
  bool deferred = false;

 private:
  std::set<std::string> failing_;
  std::map<std::string, int> count_;
  bool in_transaction_ = false;
  bool deferred_at_savepoint_ = false;
};

struct FakeMember {
  WriteScope scope;
  std::function<Result<void>(FakeConnection&)> work;
};

// What a member's work does: "ok", "fails", "ends" (fails and ends the
// transaction), "deferred" (succeeds, leaving a deferred violation) or
// "fails deferred".
FakeMember member(std::size_t index, WriteScope scope, std::string_view does) {
  const std::string name = "member " + std::to_string(index);
  return {scope, [=, does = std::string(does)](FakeConnection& c) -> Result<void> {
            c.log.push_back("work " + std::to_string(index));
            if (does.ends_with("deferred")) c.deferred = true;
            if (does == "ends") {
              c.lose_transaction();
              return fail(name + " ended the transaction");
            }
            if (does.starts_with("fails")) return fail(name + " failed");
            return {};
          }};
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : "; ") + item;
  return out;
}

struct GroupCase {
  std::string_view name;
  std::vector<std::pair<WriteScope, std::string_view>> members;
  std::set<std::string> failing;
  std::string log;
  std::vector<std::string> answers;  // "ok" or the error
};

std::vector<GroupCase> group_cases() {
  constexpr auto S = WriteScope::Statement;
  constexpr auto T = WriteScope::Transaction;
  const std::string two_members =
      "BEGIN; SAVEPOINT member; work 0; RELEASE member; SAVEPOINT member; work 1; "
      "RELEASE member; COMMIT";
  return {
      {"a group of one runs as the write runs alone",
       {{S, "ok"}},
       {},
       "alone statement; work 0",
       {"ok"}},
      {"a transaction of its own runs alone too",
       {{T, "fails"}},
       {},
       "alone transaction; work 0",
       {"member 0 failed"}},
      {"two writes share one transaction", {{S, "ok"}, {T, "ok"}}, {}, two_members, {"ok", "ok"}},
      {"a failed statement keeps what it left; the others commit",
       {{S, "fails"}, {S, "ok"}},
       {},
       two_members,
       {"member 0 failed", "ok"}},
      {"a failed transaction goes back to its savepoint",
       {{S, "ok"}, {T, "fails"}},
       {},
       "BEGIN; SAVEPOINT member; work 0; RELEASE member; SAVEPOINT member; work 1; "
       "ROLLBACK TO member; RELEASE member; COMMIT",
       {"ok", "member 1 failed"}},
      {"a deferred violation fails its member as its own COMMIT would",
       {{S, "deferred"}, {T, "ok"}},
       {},
       "BEGIN; SAVEPOINT member; work 0; ROLLBACK TO member; RELEASE member; SAVEPOINT member; "
       "work 1; RELEASE member; COMMIT",
       {"FOREIGN KEY constraint failed", "ok"}},
      {"a failed statement that left a violation goes back to its savepoint with its own error",
       {{S, "ok"}, {S, "fails deferred"}},
       {},
       "BEGIN; SAVEPOINT member; work 0; RELEASE member; SAVEPOINT member; work 1; "
       "ROLLBACK TO member; RELEASE member; COMMIT",
       {"ok", "member 1 failed"}},
      {"an error that ends the transaction is its answer; the others run again without it",
       {{S, "ok"}, {S, "ends"}, {T, "ok"}},
       {},
       "BEGIN; SAVEPOINT member; work 0; RELEASE member; SAVEPOINT member; work 1; "
       "BEGIN; SAVEPOINT member; work 0; RELEASE member; SAVEPOINT member; work 2; "
       "RELEASE member; COMMIT",
       {"ok", "member 1 ended the transaction", "ok"}},
      {"when every member ended the transaction nothing starts again",
       {{S, "ends"}, {T, "ends"}},
       {},
       "BEGIN; SAVEPOINT member; work 0; BEGIN; SAVEPOINT member; work 1",
       {"member 0 ended the transaction", "member 1 ended the transaction"}},
      {"a failed COMMIT fails every member that succeeded",
       {{S, "ok"}, {S, "fails"}, {T, "ok"}},
       {"COMMIT#1"},
       "BEGIN; SAVEPOINT member; work 0; RELEASE member; SAVEPOINT member; work 1; "
       "RELEASE member; SAVEPOINT member; work 2; RELEASE member; COMMIT; settle",
       {"COMMIT failed", "member 1 failed", "COMMIT failed"}},
      {"a failed COMMIT leaves the answer of a member that ended an earlier try",
       {{S, "ends"}, {S, "ok"}, {T, "ok"}},
       {"COMMIT#1"},
       "BEGIN; SAVEPOINT member; work 0; BEGIN; SAVEPOINT member; work 1; RELEASE member; "
       "SAVEPOINT member; work 2; RELEASE member; COMMIT; settle",
       {"member 0 ended the transaction", "COMMIT failed", "COMMIT failed"}},
      {"a failed BEGIN fails every member",
       {{S, "ok"}, {T, "ok"}},
       {"BEGIN#1"},
       "BEGIN",
       {"BEGIN failed", "BEGIN failed"}},
      {"a BEGIN failing on the fresh start spares the member that ended the first",
       {{S, "ok"}, {S, "ends"}, {S, "ok"}},
       {"BEGIN#2"},
       "BEGIN; SAVEPOINT member; work 0; RELEASE member; SAVEPOINT member; work 1; BEGIN",
       {"BEGIN failed", "member 1 ended the transaction", "BEGIN failed"}},
      {"a savepoint that cannot be taken is its member's answer",
       {{S, "ok"}, {S, "ok"}},
       {"SAVEPOINT member#1"},
       "BEGIN; SAVEPOINT member; SAVEPOINT member; work 1; RELEASE member; COMMIT",
       {"SAVEPOINT member failed", "ok"}},
      {"a failed release is its member's answer",
       {{T, "ok"}, {S, "ok"}},
       {"RELEASE member#1"},
       two_members,
       {"RELEASE member failed", "ok"}},
  };
}

TEST(group_commit, each_member_gets_what_it_would_get_alone) {
  for (const auto& tc : group_cases()) {
    SCOPED_TRACE(tc.name);
    std::vector<FakeMember> members;
    for (std::size_t i = 0; i < tc.members.size(); ++i) {
      members.push_back(member(i, tc.members[i].first, tc.members[i].second));
    }
    std::vector<FakeMember*> group;
    for (auto& m : members) group.push_back(&m);
    FakeConnection conn(tc.failing);
    auto run = gc::run_group(conn, std::span<FakeMember* const>(group));
    EXPECT_EQ(joined(conn.log), tc.log);
    std::vector<std::string> answers;
    for (std::size_t i = 0; i < run.size(); ++i) {
      auto answer = run.take_answer(i);
      answers.push_back(answer ? "ok" : answer.error().message);
    }
    EXPECT_EQ(answers, tc.answers);
  }
}

}  // namespace
