#include "db/pool.hpp"

#include <future>

#include <string>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "log/log.hpp"

namespace db {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* timeout_message = "pool timed out while waiting for an open connection";

void log_slow_acquire(std::chrono::milliseconds waited, std::chrono::milliseconds threshold) {
  const std::string waited_ms = std::to_string(waited.count());
  const std::string threshold_ms = std::to_string(threshold.count());
  logging::warn("quarrow::db::pool", "acquired connection, but time to acquire exceeded slow threshold",
                {{"waited_ms", waited_ms}, {"threshold_ms", threshold_ms}});
}

std::atomic<Pool::SlowAcquireLogger> slow_acquire_logger{&log_slow_acquire};

struct Waiting {
  Pool::Job job;
  Clock::time_point submitted;
  Clock::time_point deadline;
};

// Everything the pool's threads touch. The threads share ownership of it, so
// a thread that is still unwinding after the pool handle went away never
// reaches freed memory.
struct State {
  Pool::Opener opener;
  PoolSettings settings;

  std::mutex mutex;
  std::condition_variable work;     // workers: a job arrived, or stop
  std::condition_variable expirer;  // the expirer: the queue's front changed, or stop
  std::deque<Waiting> queue;
  bool stop = false;

  std::size_t workers = 0;  // running worker threads, one per (possible) connection
  std::size_t idle = 0;     // workers that are free to take the next job
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::thread> threads;
  std::vector<std::thread> finished;  // exited workers, joined by the next caller
  std::optional<std::thread> expirer_thread;
};

struct Connection {
  std::unique_ptr<PooledConnection> handle;
  Clock::time_point opened;
  Clock::time_point last_used;
};

void fail_job(Pool::Job& job, const char* message) { job(std::unexpected(Error(message))); }

void join_all(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  threads.clear();
}

// Fails every job whose deadline has passed, wherever it stands in the
// queue, so a waiter learns of its timeout even when no connection frees up.
void run_expirer(const std::shared_ptr<State>& s) {
  std::unique_lock lock(s->mutex);
  while (!s->stop) {
    if (s->queue.empty()) {
      s->expirer.wait(lock);
      continue;
    }
    auto first = std::min_element(s->queue.begin(), s->queue.end(),
                                  [](const Waiting& a, const Waiting& b) { return a.deadline < b.deadline; })
                     ->deadline;
    if (Clock::now() < first) {
      s->expirer.wait_until(lock, first);
      continue;
    }
    std::vector<Pool::Job> expired;
    const auto now = Clock::now();
    for (auto it = s->queue.begin(); it != s->queue.end();) {
      if (it->deadline <= now) {
        expired.push_back(std::move(it->job));
        it = s->queue.erase(it);
      } else {
        ++it;
      }
    }
    lock.unlock();
    for (auto& job : expired) fail_job(job, timeout_message);
    lock.lock();
  }
}

// Hands out a usable connection for a job that waits until `deadline`: the
// held one when it is alive and young enough, a new one otherwise.
Result<PooledConnection*> ready_connection(State& s, std::optional<Connection>& conn,
                                           Clock::time_point deadline) {
  const auto now = Clock::now();
  if (conn && (conn->handle->broken || now - conn->opened >= s.settings.max_lifetime ||
               !conn->handle->alive())) {
    conn.reset();
  }
  if (!conn) {
    auto opened = s.opener(deadline);
    if (!opened) return std::unexpected(std::move(opened.error()));
    conn = Connection{std::move(*opened), Clock::now(), Clock::now()};
  }
  return conn->handle.get();
}

void run_worker(const std::shared_ptr<State>& s, std::uint64_t id) {
  std::optional<Connection> conn;
  std::unique_lock lock(s->mutex);
  for (;;) {
    if (s->stop) break;
    if (s->queue.empty()) {
      // A worker without a connection has nothing to keep; one with a
      // connection keeps it until it idles out or grows too old.
      if (!conn) break;
      const auto until = std::min(conn->last_used + s->settings.idle_timeout,
                                  conn->opened + s->settings.max_lifetime);
      if (Clock::now() >= until) {
        // Closed outside the lock. The worker still counts meanwhile, so no
        // second one starts (the pool never exceeds its maximum), and it
        // serves a job that arrived during the close with a new connection.
        lock.unlock();
        conn.reset();
        lock.lock();
        continue;
      }
      s->work.wait_until(lock, until);
      continue;
    }
    // The expirer is not told: the next front's deadline is later, and a
    // wake-up at the old one finds nothing to fail.
    Waiting w = std::move(s->queue.front());
    s->queue.pop_front();
    --s->idle;
    lock.unlock();

    if (Clock::now() >= w.deadline) {
      fail_job(w.job, timeout_message);
    } else {
      auto ready = ready_connection(*s, conn, w.deadline);
      if (ready) {
        const auto waited = Clock::now() - w.submitted;
        if (waited > s->settings.slow_acquire) {
          if (auto log = slow_acquire_logger.load()) {
            log(std::chrono::duration_cast<std::chrono::milliseconds>(waited), s->settings.slow_acquire);
          }
        }
      }
      w.job(std::move(ready));
      if (conn) {
        if (conn->handle->broken) {
          conn.reset();
        } else {
          conn->last_used = Clock::now();
        }
      }
    }
    w = Waiting{};  // the job's captures go before the lock is taken again

    lock.lock();
    ++s->idle;
  }
  // Leaving (idle without a connection, or stopping); a connection still
  // held closes outside the lock.
  --s->idle;
  --s->workers;
  auto self = s->threads.extract(id);
  if (!self.empty()) s->finished.push_back(std::move(self.mapped()));
  lock.unlock();
  conn.reset();
}

class PoolImpl final : public Pool {
 public:
  PoolImpl(Opener opener, PoolSettings settings) : s_(std::make_shared<State>()) {
    s_->opener = std::move(opener);
    s_->settings = settings;
    if (s_->settings.max_connections == 0) s_->settings.max_connections = 1;
  }

  ~PoolImpl() override {
    std::deque<Waiting> left;
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(s_->mutex);
      s_->stop = true;
      left.swap(s_->queue);
      for (auto& [id, t] : s_->threads) threads.push_back(std::move(t));
      s_->threads.clear();
      for (auto& t : s_->finished) threads.push_back(std::move(t));
      s_->finished.clear();
      if (s_->expirer_thread) threads.push_back(std::move(*s_->expirer_thread));
      s_->expirer_thread.reset();
    }
    s_->work.notify_all();
    s_->expirer.notify_all();
    for (auto& w : left) fail_job(w.job, "pool closed");
    left.clear();
    join_all(threads);
  }

  void submit(Job job) override {
    // A local owner: the job may drop the last handle to this pool on its
    // thread before this call has returned.
    const std::shared_ptr<State> s = s_;
    const auto now = Clock::now();
    std::vector<std::thread> finished;
    bool watch = false;
    {
      std::lock_guard lock(s->mutex);
      s->queue.push_back(Waiting{std::move(job), now, now + s->settings.acquire_timeout});
      if (!s->expirer_thread) {
        s->expirer_thread.emplace([s] { run_expirer(s); });
      }
      if (s->queue.size() > s->idle && s->workers < s->settings.max_connections) {
        const auto id = s->next_id++;
        ++s->workers;
        ++s->idle;
        s->threads.emplace(id, std::thread([s, id] { run_worker(s, id); }));
      }
      // Only a job that has to wait for a connection needs the expirer's
      // watch; a free worker takes the job (and opens within its deadline).
      watch = s->queue.size() > s->idle;
      finished.swap(s->finished);
    }
    s->work.notify_one();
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
