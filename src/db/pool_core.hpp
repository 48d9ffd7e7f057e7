#pragma once

// The connection pool's decisions, kept apart from its threads and its clock:
// which job a worker serves next, when a worker starts or leaves, when a
// waiting job has run out of time, when an idle or old connection goes, and
// when an acquisition counts as slow.
//
// Each event carries the time it happened and is answered with actions for
// the caller to carry out; the core never blocks, never reads a clock and
// never touches a connection. The threaded pool (pool.cpp) holds one under
// its mutex; tests drive one with made-up times.
//
// Jobs are known here by ticket and workers by id; the caller keeps the jobs,
// threads and connections those stand for. A worker holds at most one
// connection and serves one job at a time. Its life, as the caller sees it:
//
//   next() -> Wait    wait until `until` or a wake-up, then next()
//          -> Close   close the held connection, then next()
//          -> Fail    fail the job as timed out, then next()
//          -> Acquire get a connection for the job, then acquired(); run the
//                     job, then ran(), then next()
//          -> Open    open a connection for no job yet (open_ahead), then
//                     opened(), then next()
//          -> Exit    leave (closing a connection still held)

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "db/pool.hpp"

namespace db {

class PoolCore {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Ticket = std::uint64_t;    // a queued job, numbered from 1 in arrival order
  using WorkerId = std::uint64_t;  // a worker, numbered from 1 in starting order

  // The answer to a new job.
  struct Queued {
    Ticket ticket = 0;
    // Start a worker under this id; it begins with next().
    std::optional<WorkerId> start;
    // Wake this worker from its Wait.
    std::optional<WorkerId> wake;
    // The job has to wait for a connection and its deadline is earlier than
    // the one the last expire() answered as `next` (or there was none):
    // whoever calls expire() should do so again by the job's deadline.
    bool watch = false;
    bool operator==(const Queued&) const = default;
  };

  // Hold the idle connection until `until` or a wake-up, then call next().
  struct Wait {
    Time until;
    bool operator==(const Wait&) const = default;
  };
  // Close the held connection (it idled out or grew too old), then call next().
  struct Close {
    bool operator==(const Close&) const = default;
  };
  // Fail the job with the acquire time-out, then call next().
  struct Fail {
    Ticket ticket = 0;
    bool operator==(const Fail&) const = default;
  };
  // What to do with the held connection, if any, before serving a job.
  enum class Held : std::uint8_t {
    none,    // the worker holds none: open one
    check,   // reuse it if it is alive and not broken, else open a new one
    retire,  // it has reached its maximum lifetime: close it and open a new one
  };
  // Get a connection for the job (opening by `deadline`), then call acquired().
  struct Acquire {
    Ticket ticket = 0;
    Time deadline;
    Held held = Held::none;
    bool operator==(const Acquire&) const = default;
  };
  // Open a connection (by `deadline`, the oldest waiting job's) before
  // taking any job, then call opened(). Only with `open_ahead`.
  struct Open {
    Time deadline;
    bool operator==(const Open&) const = default;
  };
  // Stop; a connection still held is closed. The worker is gone from the core.
  struct Exit {
    bool operator==(const Exit&) const = default;
  };
  using Action = std::variant<Wait, Close, Fail, Acquire, Open, Exit>;

  // How an Acquire ended.
  enum class Acquisition : std::uint8_t {
    reused,  // the held connection serves the job
    opened,  // a new connection serves the job (any held one was closed)
    failed,  // no connection: the job receives the opening error
  };

  // Report it: the job waited longer than the slow-acquire threshold.
  struct SlowAcquire {
    std::chrono::milliseconds waited;
    std::chrono::milliseconds threshold;
    bool operator==(const SlowAcquire&) const = default;
  };

  // Jobs whose deadline has passed, taken from the queue, in arrival order;
  // and when to look again: the earliest deadline still queued; with none
  // queued, one acquire time-out from now (any job submitted meanwhile is due
  // later), or never if the previous look found none queued either. The
  // caller calls expire() again by `next`, or at once after failing the
  // jobs, and when a submit() answers `watch`; until then the core takes
  // `next` as watched.
  struct Expired {
    std::vector<Ticket> tickets;
    std::optional<Time> next;
    bool operator==(const Expired&) const = default;
  };

  // The jobs still queued, to fail as "pool closed", in arrival order; and
  // the waiting workers to wake so they exit.
  struct Stopped {
    std::vector<Ticket> tickets;
    std::vector<WorkerId> wake;
    bool operator==(const Stopped&) const = default;
  };

  // A maximum of 0 connections counts as 1.
  explicit PoolCore(PoolSettings settings);

  // A job arrived. It waits in the queue until a worker takes it or its
  // acquire time-out runs out. Not after stop().
  Queued submit(Time now);

  // The worker is ready for its next step: it just started, woke up or
  // finished a Wait, Close or Fail (or ran()).
  Action next(WorkerId worker, Time now);

  // The worker's Acquire ended as `how`; answers whether to report the
  // acquisition as slow (only one that produced a connection). The worker
  // then runs the job.
  std::optional<SlowAcquire> acquired(WorkerId worker, Time now, Acquisition how);

  // The worker's Open ended: `ok` when it holds a new connection. After a
  // failure the worker's next Acquire opens for its job, which then receives
  // the error. Answers a worker to start when jobs still outnumber the free
  // workers (the next one opens ahead in its turn).
  std::optional<WorkerId> opened(WorkerId worker, Time now, bool ok);

  // The worker's job returned; `kept` says whether the worker still holds a
  // usable connection (false when it had none or the job left it broken and
  // the worker closed it). Then the worker calls next().
  void ran(WorkerId worker, Time now, bool kept);

  // Takes out every queued job whose deadline is at or before `now`.
  Expired expire(Time now);

  // The pool is closing: no job will be served any more, and each worker
  // exits at its next next().
  Stopped stop();
  bool stopped() const noexcept { return stopped_; }

  // Counts, for callers' checks and for tests.
  std::size_t workers() const noexcept { return workers_.size(); }
  std::size_t queued() const noexcept { return queue_.size(); }

 private:
  struct Waiting {
    Ticket ticket;
    Time submitted;
    Time deadline;
  };

  enum class Status : std::uint8_t {
    ready,      // asks next() soon: just started, woken, or done with a step
    waiting,    // told Wait
    closing,    // told Close
    failing,    // told Fail
    acquiring,  // told Acquire
    opening,    // told Open
    running,    // between acquired() and ran()
  };

  struct Worker {
    Status status = Status::ready;
    bool connected = false;
    bool open_failed = false;  // its last Open failed: it opens for a job
    Time opened;
    Time last_used;
    Time submitted;  // of the job being acquired for
  };

  // Workers free to take a job: those not failing, acquiring or running.
  std::size_t idle() const noexcept;
  // Whether a worker is opening a connection ahead.
  bool opening() const noexcept;
  Worker& worker(WorkerId id);

  PoolSettings settings_;
  std::deque<Waiting> queue_;
  std::map<WorkerId, Worker> workers_;
  Ticket last_ticket_ = 0;
  WorkerId last_worker_ = 0;
  bool stopped_ = false;
  // The `next` of the last expire(): queued jobs due no earlier need no watch.
  std::optional<Time> watched_;
  // The last expire() found no job left queued (as if one had before any).
  bool looked_idle_ = true;
};

}  // namespace db
