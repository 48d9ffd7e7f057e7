#include "db/pool_core.hpp"

#include <algorithm>
#include <cassert>

namespace db {

PoolCore::PoolCore(PoolSettings settings) : settings_(settings) {
  if (settings_.max_connections == 0) settings_.max_connections = 1;
}

std::size_t PoolCore::idle() const noexcept {
  // A worker closing its idle connection still counts: it serves a job that
  // arrives meanwhile (with a new connection), so no second worker starts.
  return static_cast<std::size_t>(std::ranges::count_if(workers_, [](const auto& entry) {
    const Status s = entry.second.status;
    return s == Status::ready || s == Status::waiting || s == Status::closing;
  }));
}

bool PoolCore::opening() const noexcept {
  return std::ranges::any_of(workers_,
                             [](const auto& entry) { return entry.second.status == Status::opening; });
}

PoolCore::Worker& PoolCore::worker(WorkerId id) {
  const auto found = workers_.find(id);
  assert(found != workers_.end());
  return found->second;
}

PoolCore::Queued PoolCore::submit(Time now) {
  Queued out;
  out.ticket = ++last_ticket_;
  queue_.push_back(Waiting{out.ticket, now, now + settings_.acquire_timeout});

  const std::size_t free = idle();
  if (queue_.size() > free && workers_.size() < settings_.max_connections &&
      !(settings_.open_ahead && opening())) {
    out.start = ++last_worker_;
    workers_.emplace(*out.start, Worker{});
  }
  // One waiting worker is enough for one job; the one chosen counts as ready
  // from now on, so the next job wakes another.
  for (auto& [id, w] : workers_) {
    if (w.status == Status::waiting) {
      w.status = Status::ready;
      out.wake = id;
      break;
    }
  }
  // A free worker takes the job (and opens within its deadline); only a job
  // left over needs its deadline watched, and only when the expirer is not
  // already due to look by then. Deadlines grow with arrival, so under a
  // steady backlog the expirer is woken once per watched deadline and not
  // once per job.
  const Time deadline = queue_.back().deadline;
  out.watch = queue_.size() > idle() && (!watched_ || deadline < *watched_);
  if (out.watch) watched_ = deadline;
  return out;
}

PoolCore::Action PoolCore::next(WorkerId id, Time now) {
  Worker& w = worker(id);
  assert(w.status != Status::acquiring && w.status != Status::running &&
         w.status != Status::opening);
  if (w.status == Status::closing) w.connected = false;
  w.status = Status::ready;

  if (stopped_) {
    workers_.erase(id);
    return Exit{};
  }
  if (queue_.empty()) {
    // A worker without a connection has nothing to keep; one with a
    // connection keeps it until it idles out or grows too old.
    if (!w.connected) {
      workers_.erase(id);
      return Exit{};
    }
    const Time until =
        std::min(w.last_used + settings_.idle_timeout, w.opened + settings_.max_lifetime);
    if (now >= until) {
      w.status = Status::closing;
      return Close{};
    }
    w.status = Status::waiting;
    return Wait{until};
  }

  if (settings_.open_ahead) {
    // A connection too old is closed before a new one opens ahead.
    if (w.connected && now - w.opened >= settings_.max_lifetime) {
      w.status = Status::closing;
      return Close{};
    }
    if (!w.connected && !w.open_failed) {
      w.status = Status::opening;
      return Open{queue_.front().deadline};
    }
  }

  // Jobs are served in arrival order. The expirer's watch is left as it is:
  // the next job's deadline is later, and a call at the old one finds
  // nothing to fail.
  const Waiting job = queue_.front();
  queue_.pop_front();
  if (now >= job.deadline) {
    w.status = Status::failing;
    return Fail{job.ticket};
  }
  w.status = Status::acquiring;
  w.submitted = job.submitted;
  Held held = Held::none;
  if (w.connected) {
    // Busy use does not extend a connection's life.
    held = now - w.opened >= settings_.max_lifetime ? Held::retire : Held::check;
  }
  return Acquire{job.ticket, job.deadline, held};
}

std::optional<PoolCore::SlowAcquire> PoolCore::acquired(WorkerId id, Time now, Acquisition how) {
  Worker& w = worker(id);
  assert(w.status == Status::acquiring);
  w.status = Status::running;
  w.open_failed = false;
  switch (how) {
    case Acquisition::reused: break;
    case Acquisition::opened:
      w.connected = true;
      w.opened = now;
      w.last_used = now;
      break;
    case Acquisition::failed: w.connected = false; return std::nullopt;
  }
  // The wait counts from the job's arrival, so time spent opening is in it.
  const auto waited = now - w.submitted;
  if (waited <= settings_.slow_acquire) return std::nullopt;
  return SlowAcquire{std::chrono::duration_cast<std::chrono::milliseconds>(waited),
                     settings_.slow_acquire};
}

std::optional<PoolCore::WorkerId> PoolCore::opened(WorkerId id, Time now, bool ok) {
  Worker& w = worker(id);
  assert(w.status == Status::opening);
  w.status = Status::ready;
  w.connected = ok;
  w.open_failed = !ok;
  if (ok) {
    w.opened = now;
    w.last_used = now;
  }
  // This worker takes one of the jobs; more than it and the free ones can
  // serve at once bring the next worker.
  if (stopped_ || queue_.size() <= idle() || workers_.size() >= settings_.max_connections)
    return std::nullopt;
  const WorkerId next = ++last_worker_;
  workers_.emplace(next, Worker{});
  return next;
}

void PoolCore::ran(WorkerId id, Time now, bool kept) {
  Worker& w = worker(id);
  assert(w.status == Status::running);
  w.status = Status::ready;
  w.connected = kept;
  if (kept) w.last_used = now;
}

PoolCore::Expired PoolCore::expire(Time now) {
  // Every job past its deadline goes, wherever it stands in the queue, so a
  // waiter learns of its time-out even when no connection frees up.
  Expired out;
  std::erase_if(queue_, [&](const Waiting& job) {
    if (job.deadline > now) return false;
    out.tickets.push_back(job.ticket);
    return true;
  });
  for (const Waiting& job : queue_) {
    if (!out.next || job.deadline < *out.next) out.next = job.deadline;
  }
  // A queue that has just emptied is likely to fill again: one more look a
  // time-out later covers every job queued until then without waking the
  // caller for each. Only an idle pool's expirer waits for a watch.
  if (queue_.empty() && !looked_idle_) out.next = now + settings_.acquire_timeout;
  looked_idle_ = queue_.empty();
  watched_ = out.next;
  return out;
}

PoolCore::Stopped PoolCore::stop() {
  Stopped out;
  stopped_ = true;
  for (const Waiting& job : queue_) out.tickets.push_back(job.ticket);
  queue_.clear();
  for (auto& [id, w] : workers_) {
    if (w.status == Status::waiting) {
      w.status = Status::ready;
      out.wake.push_back(id);
    }
  }
  return out;
}

}  // namespace db
