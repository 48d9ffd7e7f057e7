// Group commit's threads for SQLite. Every write of a pool's connections
// queues in its WriteQueue; the writer the queue names to lead runs its group
// on its own connection (group_commit::run_group) while the others wait on
// their pool threads, as they waited for the write lock before. Who leads,
// who joins and what each member gets is decided in db/group_commit.hpp.

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "db/group_commit.hpp"
#include "db/sqlite/sqlite_connection.hpp"

namespace db::sqlite {

namespace {

// One write in the queue.
struct Member {
  WriteScope scope;
  bool alone;
  const WriteWork& work;
  std::shared_ptr<std::condition_variable> waiter;  // its connection's
  std::optional<Result<void>> answer;               // set once its group ended
  bool leads = false;                               // named to lead the next group
};

using Waiters = std::vector<std::shared_ptr<std::condition_variable>>;

}  // namespace

class WriteQueue {
 public:
  // Queues `member` and returns its answer: run by another writer's group, or
  // by the group this writer leads on `own`.
  Result<void> submit(Connection& own, Member& member);

 private:
  // Runs the group this writer leads (it is the oldest queued write) and
  // returns its own answer.
  Result<void> lead(Connection& own, std::unique_lock<std::mutex>& lock);
  // The first `answered` queued writes leave with their answers (the
  // leader's excepted) and the lead passes on; under the lock. Returns whom
  // to wake.
  Waiters end_group(group_commit::Run* run, std::size_t answered);

  std::mutex mutex_;
  group_commit::Queue queue_;
  std::deque<Member*> members_;  // the queued writes, in the queue's order
};

std::shared_ptr<WriteQueue> make_write_queue() { return std::make_shared<WriteQueue>(); }

Result<void> WriteQueue::submit(Connection& own, Member& member) {
  std::unique_lock lock(mutex_);
  members_.push_back(&member);
  if (!queue_.arrive(member.alone).lead) {
    member.waiter->wait(lock, [&] { return member.answer.has_value() || member.leads; });
    if (member.answer) return std::move(*member.answer);
  }
  return lead(own, lock);
}

Result<void> WriteQueue::lead(Connection& own, std::unique_lock<std::mutex>& lock) {
  const group_commit::Queue::Group taken = queue_.take();
  const std::vector<Member*> group(members_.begin(),
                                   members_.begin() + static_cast<std::ptrdiff_t>(taken.size));
  lock.unlock();
  std::optional<group_commit::Run> run;
  try {
    run.emplace(group_commit::run_group(own, std::span<Member* const>(group)));
  } catch (...) {
    // Only the leader leaves; the others stay queued for the next one.
    lock.lock();
    const Waiters wake = end_group(nullptr, 1);
    lock.unlock();
    for (const auto& w : wake) w->notify_all();
    throw;
  }
  lock.lock();
  const Waiters wake = end_group(&*run, group.size());
  lock.unlock();
  // The waiters are shared: a woken writer may return, and its connection
  // close, before the last of them is notified.
  for (const auto& w : wake) w->notify_all();
  return run->take_answer(0);
}

Waiters WriteQueue::end_group(group_commit::Run* run, std::size_t answered) {
  Waiters wake;
  for (std::size_t i = 1; run != nullptr && i < answered; ++i) {
    members_[i]->answer = run->take_answer(i);
    wake.push_back(members_[i]->waiter);
  }
  members_.erase(members_.begin(), members_.begin() + static_cast<std::ptrdiff_t>(answered));
  if (queue_.ended(answered)) {
    members_.front()->leads = true;
    wake.push_back(members_.front()->waiter);
  }
  return wake;
}

Result<void> Connection::write(WriteScope scope, std::span<const Statement> statements,
                               const WriteWork& work) {
  const bool alone = !std::all_of(statements.begin(), statements.end(), [](const Statement& s) {
    return group_commit::groupable(s.sql);
  });
  Member member{scope, alone, work, waiter_};
  return writes_->submit(*this, member);
}

}  // namespace db::sqlite
