#pragma once

// Group commit's decisions, kept apart from threads and I/O: which waiting
// write leads, which writes join its group, and what each member of a group
// is answered. SQLite's pooled connections write through it
// (sqlite_writes.cpp holds the threads); tests drive it with a fake
// connection and made-up orders of arrival.
//
// A group runs on its leader's connection as one transaction: BEGIN, each
// member's work inside a savepoint of its own, one COMMIT. Each member is
// answered only after that COMMIT returned, with what the same write would get
// alone:
//  - a member that fails is undone alone (back to its savepoint; a single
//    statement keeps what the database keeps of a failed statement, as it
//    would outside a transaction) and gets its own error;
//  - a member that leaves a deferred foreign key violation, which would fail
//    the shared COMMIT, is undone and gets the error a COMMIT of its own gives;
//  - an error that ends the whole transaction (a ROLLBACK conflict clause, a
//    full disk) is that member's answer; the group starts again without it;
//  - when BEGIN fails, every member still to run gets its error;
//  - when the COMMIT fails, the transaction is rolled back and every member
//    that succeeded gets the COMMIT's error.
// A group of one runs as the write runs without groups.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "db/connection.hpp"
#include "error.hpp"

namespace db::group_commit {

// The most writes one COMMIT ends; bounds the wait of the first of them.
inline constexpr std::size_t group_limit = 64;

// True when `sql` starts (after blanks) with INSERT, UPDATE, DELETE or REPLACE,
// in any letter case, followed by a blank: statements that mean the same
// inside a transaction as outside it. A write with any other statement (a
// BEGIN, a PRAGMA, VACUUM) is not grouped: it runs alone, in its turn.
bool groupable(std::string_view sql) noexcept;

// The writes waiting their turn, in arrival order. The caller makes every
// call under its own lock.
class Queue {
 public:
  using Ticket = std::uint64_t;  // a write, numbered from 1 in arrival order

  struct Arrival {
    Ticket ticket = 0;
    // No group runs and no write waits: it leads at once. Otherwise it waits
    // until it is answered, or until ended() names it to lead.
    bool lead = false;
  };
  // A write arrives; `alone`: it may share a group with no other write.
  Arrival arrive(bool alone);

  // The writes of one group: `size` tickets from `first`, the leader first.
  struct Group {
    Ticket first = 0;
    std::size_t size = 0;
    bool operator==(const Group&) const = default;
  };
  // Called by the write told to lead, which is then the oldest queued: its
  // group is itself and the writes queued behind it at this moment, up to the
  // first that runs alone and at most group_limit; a write that runs alone
  // leads a group of its own. It never waits for more.
  Group take();

  // The running group ended and its first `answered` members leave the queue:
  // all of them, or only the leader when its run was abandoned (the others
  // stay queued and run in the next group). The write to lead next, if one
  // waits: the oldest; until it takes its group no arrival leads.
  std::optional<Ticket> ended(std::size_t answered);

  std::size_t queued() const noexcept { return alone_.size(); }

 private:
  std::deque<bool> alone_;  // of each queued write, oldest first
  Ticket first_ = 1;        // the ticket of the oldest queued write
  bool leading_ = false;    // a group runs, or the lead is handed to the oldest
};

// What one member's savepoint comes to once its work returned with the
// transaction still open.
struct MemberEnd {
  // It succeeded but left a deferred violation: it fails as its own COMMIT
  // would.
  bool fails_at_commit = false;
  // Undo it: back to its savepoint.
  bool roll_back = false;
  bool operator==(const MemberEnd&) const = default;
};
// `deferred`: the transaction holds deferred foreign key violations.
MemberEnd end_member(WriteScope scope, bool succeeded, bool deferred) noexcept;

// One group's transaction, step by step: what the leader's connection does
// next, and what each member is answered.
class Run {
 public:
  struct Alone {  // a group of one: run the write as it runs without groups
    bool operator==(const Alone&) const = default;
  };
  struct Begin {
    bool operator==(const Begin&) const = default;
  };
  struct Member {  // run member `index` in its savepoint
    std::size_t index = 0;
    bool operator==(const Member&) const = default;
  };
  struct Commit {  // COMMIT; roll back when it fails
    bool operator==(const Commit&) const = default;
  };
  struct Done {
    bool operator==(const Done&) const = default;
  };
  using Step = std::variant<Alone, Begin, Member, Commit, Done>;

  // A group of `size` members, at least one.
  explicit Run(std::size_t size);

  Step next() const;

  // The outcome of the step next() gave.
  void ran_alone(Result<void> answer);
  void begun(const Result<void>& begun);
  // `transaction_ended`: the member's error ended the whole transaction (the
  // connection is outside any transaction now).
  void member_ran(Result<void> answer, bool transaction_ended);
  void committed(const Result<void>& committed);

  std::size_t size() const noexcept { return members_.size(); }
  // The answer of member `index`, taken once next() gives Done.
  Result<void> take_answer(std::size_t index);

 private:
  enum class Phase : std::uint8_t { alone, begin, members, commit, done };

  struct Slot {
    Result<void> answer;
    // Its error ended the transaction: answered, not run again.
    bool ended = false;
  };

  // The first member from `from` on still to run (not ended), or the size.
  std::size_t pending_from(std::size_t from) const noexcept;
  void fail_pending(const Error& error);

  Phase phase_;
  std::size_t current_ = 0;
  std::vector<Slot> members_;
};

// Carries out a Run for `members` on the leader's connection `conn`; the
// finished Run holds each member's answer. `Conn` offers
//   exec(sql)              runs BEGIN, COMMIT, SAVEPOINT, ROLLBACK TO, RELEASE
//   in_transaction()       whether a transaction is open
//   deferred_violation()   the error a COMMIT would give for the deferred
//                          foreign key violations the transaction holds, if any
//   write_alone(scope, w)  runs a write as it runs without groups
//   settle()               rolls back whatever is left open
// and each member `scope` and `work(conn)`.
template <class Conn, class MemberRecord>
Run run_group(Conn& conn, std::span<MemberRecord* const> members);

namespace detail {

template <class Conn, class MemberRecord>
Result<void> run_member(Conn& conn, MemberRecord& member) {
  if (auto saved = conn.exec("SAVEPOINT member"); !saved) return saved;
  auto result = member.work(conn);
  if (!conn.in_transaction()) return result;
  const std::optional<Error> deferred = conn.deferred_violation();
  const MemberEnd end = end_member(member.scope, result.has_value(), deferred.has_value());
  if (end.fails_at_commit) result = std::unexpected(*deferred);
  if (end.roll_back) {
    if (auto undone = conn.exec("ROLLBACK TO member"); !undone) return undone;
  }
  if (auto released = conn.exec("RELEASE member"); !released) return released;
  return result;
}

}  // namespace detail

template <class Conn, class MemberRecord>
Run run_group(Conn& conn, std::span<MemberRecord* const> members) {
  Run run(members.size());
  for (;;) {
    const Run::Step step = run.next();
    if (std::holds_alternative<Run::Done>(step)) break;
    if (std::holds_alternative<Run::Alone>(step)) {
      run.ran_alone(conn.write_alone(members[0]->scope, members[0]->work));
    } else if (std::holds_alternative<Run::Begin>(step)) {
      run.begun(conn.exec("BEGIN"));
    } else if (const auto* member = std::get_if<Run::Member>(&step)) {
      auto answer = detail::run_member(conn, *members[member->index]);
      run.member_ran(std::move(answer), !conn.in_transaction());
    } else {
      auto committed = conn.exec("COMMIT");
      if (!committed) conn.settle();
      run.committed(committed);
    }
  }
  return run;
}

}  // namespace db::group_commit
