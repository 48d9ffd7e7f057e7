#include "db/pool.hpp"

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/pool_core.hpp"
#include "log/log.hpp"

// The threads of the pool: they lock, ask the PoolCore what to do, and do it
// (run a job, open, check or close a connection, wait, fail a job) with the
// lock released. Every decision lives in the core.

namespace db {

namespace {

using Clock = std::chrono::steady_clock;


void log_slow_acquire(std::chrono::milliseconds waited, std::chrono::milliseconds threshold) {
  const std::string waited_ms = std::to_string(waited.count());
  const std::string threshold_ms = std::to_string(threshold.count());
  logging::warn("quarrow::db::pool",
                "acquired connection, but time to acquire exceeded slow threshold",
                {{"waited_ms", waited_ms}, {"threshold_ms", threshold_ms}});
}

std::atomic<Pool::SlowAcquireLogger> slow_acquire_logger{&log_slow_acquire};

struct WorkerThread {
  std::thread thread;
  std::condition_variable wake;  // waited on only during a Wait
};

// Who a submit wakes, found under the lock and notified after it: the woken
// thread then finds the mutex free instead of blocking on it at once. The
// shared ownership keeps the condition variable alive should the worker exit
// and be joined in between.
using WorkerHandle = std::shared_ptr<WorkerThread>;

// A queued job, and the span of the request it works for (the one current
// where it was submitted), entered on the thread that runs it.
struct Queued {
  Pool::Job job;
  const logging::Span* span = nullptr;
};

// The queued jobs by ticket. The core numbers jobs one after another and
// hands them out in that order (expiry takes the oldest), so they sit in a
// ring indexed by ticket: no allocation per job once the ring has grown to
// the largest backlog.
class JobSlots {
 public:
  // `ticket` is the one after the last put.
  void put(PoolCore::Ticket ticket, Queued job) {
    if (first_ == end_) first_ = end_ = ticket;
    assert(ticket == end_);
    if (end_ - first_ == slots_.size()) grow();
    Slot& slot = at(ticket);
    slot.job = std::move(job);
    slot.queued = true;
    ++end_;
  }

  // `ticket` is one put and not taken yet.
  Queued take(PoolCore::Ticket ticket) {
    assert(ticket >= first_ && ticket < end_);
    Slot& slot = at(ticket);
    assert(slot.queued);
    Queued job = std::move(slot.job);
    slot.job = {};
    slot.queued = false;
    while (first_ != end_ && !at(first_).queued) ++first_;
    return job;
  }

 private:
  struct Slot {
    Queued job;
    bool queued = false;
  };

  Slot& at(PoolCore::Ticket ticket) { return slots_[ticket & (slots_.size() - 1)]; }

  void grow() {
    std::vector<Slot> bigger(slots_.size() * 2);
    for (PoolCore::Ticket t = first_; t != end_; ++t) {
      bigger[t & (bigger.size() - 1)] = std::move(at(t));
    }
    slots_.swap(bigger);
  }

  std::vector<Slot> slots_ = std::vector<Slot>(16);  // a power of two
  PoolCore::Ticket first_ = 0;                       // the oldest ticket still held, if any
  PoolCore::Ticket end_ = 0;                         // one past the newest
};

// Everything the pool's threads touch. The threads share ownership of it, so
// a thread that is still unwinding after the pool handle went away never
// reaches freed memory.
struct State {
  State(Pool::Opener open, PoolSettings settings) : opener(std::move(open)), core(settings) {}

  const Pool::Opener opener;

  std::mutex mutex;
  PoolCore core;
  JobSlots jobs;  // the queued ones
  std::map<PoolCore::WorkerId, WorkerHandle> workers;
  // Exited workers, joined by the next caller.
  std::vector<WorkerHandle> finished;
  std::condition_variable expirer;  // the expirer: a job has to wait, or stop
  std::optional<std::thread> expirer_thread;
};

void fail_job(Pool::Job& job, Error e) { job(std::unexpected(std::move(e))); }

Queued take_job(State& s, PoolCore::Ticket ticket) { return s.jobs.take(ticket); }

void join_all(std::vector<WorkerHandle>& workers) {
  for (auto& w : workers) {
    if (w->thread.get_id() == std::this_thread::get_id()) {
      w->thread.detach();
    } else if (w->thread.joinable()) {
      w->thread.join();
    }
  }
  workers.clear();
}

void run_expirer(const std::shared_ptr<State>& s) {
  std::unique_lock lock(s->mutex);
  while (!s->core.stopped()) {
    auto expired = s->core.expire(Clock::now());
    if (!expired.tickets.empty()) {
      std::vector<Pool::Job> jobs;
      for (auto ticket : expired.tickets) jobs.push_back(take_job(*s, ticket).job);
      lock.unlock();
      for (auto& job : jobs) fail_job(job, pool_timed_out());
      jobs.clear();
      lock.lock();
    } else if (expired.next) {
      s->expirer.wait_until(lock, *expired.next);
    } else {
      s->expirer.wait(lock);
    }
  }
}

// Gets the connection an Acquire asks for: the held one when the core allows
// it and it is still usable, a new one (opened by the job's deadline)
// otherwise. Runs without the lock.
Result<PooledConnection*> acquire(State& s, std::unique_ptr<PooledConnection>& conn,
                                  const PoolCore::Acquire& a, PoolCore::Acquisition& how) {
  if (conn && a.held == PoolCore::Held::check && !conn->broken && conn->alive()) {
    how = PoolCore::Acquisition::reused;
    return conn.get();
  }
  conn.reset();
  auto opened = s.opener(a.deadline);
  if (!opened) {
    how = PoolCore::Acquisition::failed;
    return std::unexpected(std::move(opened.error()));
  }
  conn = std::move(*opened);
  how = PoolCore::Acquisition::opened;
  return conn.get();
}

void run_worker(const std::shared_ptr<State>& s, PoolCore::WorkerId id, WorkerThread& self);

// Starts the thread of a worker the core has just added. Under the lock.
void start_worker(const std::shared_ptr<State>& s, PoolCore::WorkerId id) {
  auto& w = *s->workers.emplace(id, std::make_shared<WorkerThread>()).first->second;
  w.thread = std::thread([s, id, &w] { run_worker(s, id, w); });
}

// `self` outlives the thread unless the thread drops the last pool handle
// itself, and then it is stopping and never waits again.
void run_worker(const std::shared_ptr<State>& s, PoolCore::WorkerId id, WorkerThread& self) {
  std::unique_ptr<PooledConnection> conn;
  std::unique_lock lock(s->mutex);
  for (;;) {
    const PoolCore::Action action = s->core.next(id, Clock::now());
    if (std::holds_alternative<PoolCore::Exit>(action)) break;
    if (const auto* wait = std::get_if<PoolCore::Wait>(&action)) {
      self.wake.wait_until(lock, wait->until);
    } else if (std::holds_alternative<PoolCore::Close>(action)) {
      lock.unlock();
      conn.reset();
      lock.lock();
    } else if (const auto* f = std::get_if<PoolCore::Fail>(&action)) {
      Pool::Job job = take_job(*s, f->ticket).job;
      lock.unlock();
      fail_job(job, pool_timed_out());
      job = nullptr;  // the job's captures go before the lock is taken again
      lock.lock();
    } else if (const auto* o = std::get_if<PoolCore::Open>(&action)) {
      // No job waits on this: a failure is met again by the Acquire after.
      lock.unlock();
      auto opened = s->opener(o->deadline);
      if (opened) conn = std::move(*opened);
      lock.lock();
      if (const auto more = s->core.opened(id, Clock::now(), conn != nullptr))
        start_worker(s, *more);
    } else if (const auto* a = std::get_if<PoolCore::Acquire>(&action)) {
      auto [job, span] = take_job(*s, a->ticket);
      std::optional<PoolCore::SlowAcquire> slow;
      Result<PooledConnection*> ready(nullptr);
      if (conn && a->held == PoolCore::Held::check && !conn->broken && conn->always_alive()) {
        // reused as it is: nothing to do without the lock
        ready = conn.get();
        slow = s->core.acquired(id, Clock::now(), PoolCore::Acquisition::reused);
        lock.unlock();
      } else {
        lock.unlock();
        PoolCore::Acquisition how{};
        ready = acquire(*s, conn, *a, how);
        lock.lock();
        slow = s->core.acquired(id, Clock::now(), how);
        lock.unlock();
      }
      {
        // what is logged while the job takes its connection and runs is the
        // request's; the job reports last, so the span is not looked at
        // once the request may have gone on
        const logging::SpanScope scope(span);
        if (slow) {
          if (auto log = slow_acquire_logger.load()) log(slow->waited, slow->threshold);
        }
        job(std::move(ready));
      }
      if (conn && conn->broken) conn.reset();
      job = nullptr;
      lock.lock();
      s->core.ran(id, Clock::now(), conn != nullptr);
    }
  }
  // The core has let the worker go (idle without a connection, or stopping);
  // a connection still held closes outside the lock. When the pool is
  // closing, the record is gone from the map already and the closer joins it.
  auto entry = s->workers.extract(id);
  if (!entry.empty()) s->finished.push_back(std::move(entry.mapped()));
  lock.unlock();
  conn.reset();
}

class PoolImpl final : public Pool {
 public:
  PoolImpl(Opener opener, PoolSettings settings)
      : s_(std::make_shared<State>(std::move(opener), settings)) {}

  ~PoolImpl() override {
    std::vector<Job> left;
    std::vector<WorkerHandle> workers;
    std::optional<std::thread> expirer;
    {
      std::lock_guard lock(s_->mutex);
      const auto stopped = s_->core.stop();
      for (auto ticket : stopped.tickets) left.push_back(take_job(*s_, ticket).job);
      for (auto id : stopped.wake) s_->workers.at(id)->wake.notify_one();
      for (auto& [id, w] : s_->workers) workers.push_back(std::move(w));
      s_->workers.clear();
      for (auto& w : s_->finished) workers.push_back(std::move(w));
      s_->finished.clear();
      expirer.swap(s_->expirer_thread);
      s_->expirer.notify_all();
    }
    for (auto& job : left) fail_job(job, Error("pool closed"));
    left.clear();
    join_all(workers);
    if (expirer) {
      if (expirer->get_id() == std::this_thread::get_id()) {
        expirer->detach();
      } else {
        expirer->join();
      }
    }
  }

  void submit(Job job) override {
    // A local owner: the job may drop the last handle to this pool on its
    // thread before this call has returned.
    const std::shared_ptr<State> s = s_;
    const logging::Span* span = logging::current_span();
    std::vector<WorkerHandle> finished;
    WorkerHandle wake;
    bool watch = false;
    {
      std::lock_guard lock(s->mutex);
      const auto queued = s->core.submit(Clock::now());
      s->jobs.put(queued.ticket, Queued{std::move(job), span});
      if (!s->expirer_thread) s->expirer_thread.emplace([s] { run_expirer(s); });
      if (queued.start) start_worker(s, *queued.start);
      if (queued.wake) wake = s->workers.at(*queued.wake);
      watch = queued.watch;
      if (!s->finished.empty()) finished.swap(s->finished);
    }
    // The core marked the worker ready under the lock while it sat in its
    // Wait (which it entered with the lock held), so a notify after the lock
    // is released still finds it waiting or already awake: none is lost.
    if (wake) wake->wake.notify_one();
    if (watch) s->expirer.notify_one();
    join_all(finished);
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace

void Pool::set_slow_acquire_logger(SlowAcquireLogger logger) noexcept {
  slow_acquire_logger.store(logger ? logger : &log_slow_acquire);
}

std::shared_ptr<Pool> Pool::create(Opener opener, PoolSettings settings) {
  return std::make_shared<PoolImpl>(std::move(opener), settings);
}

Result<void> take_first_connection(Pool& pool) {
  std::promise<Result<void>> first;
  auto ready = first.get_future();
  pool.submit([&first](Result<PooledConnection*> acquired) {
    if (acquired) {
      (*acquired)->settle();
      first.set_value({});
    } else {
      first.set_value(std::unexpected(std::move(acquired.error())));
    }
  });
  return ready.get();
}

}  // namespace db
