#pragma once

// One connection pool for all backends. Each pooled connection is served by
// a thread of its own, so blocking client calls never run on the caller's
// thread; jobs wait in arrival order for a free connection. What the threads
// do and when is decided by a PoolCore (db/pool_core.hpp).

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "db/types.hpp"
#include "error.hpp"

namespace db {

// A client connection held by the pool. Implemented per backend.
class PooledConnection {
 public:
  virtual ~PooledConnection() = default;
  // Cheap check, made before the connection is handed out: false when the
  // peer is known to have gone away.
  virtual bool alive() = 0;
  // True when alive() would say so without asking anything (a local file
  // does not go away): the pool then hands the connection out again without
  // letting go of its lock in between.
  virtual bool always_alive() const noexcept { return false; }
  // Brings the connection back to a clean state (no transaction left open)
  // before it serves anything else; sets `broken` when that fails.
  virtual void settle() {}
  // Set by a job after a failure that leaves the connection unusable; the
  // pool then discards it instead of reusing it.
  bool broken = false;
};

struct PoolSettings {
  std::size_t max_connections = 10;
  std::chrono::milliseconds acquire_timeout{10'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  std::chrono::milliseconds slow_acquire{2'000};
  // For connections that are slow to make ready (a SQLite connection reads
  // the whole schema before its first statement): a new worker opens its
  // connection before it takes a job, so jobs go on to the connections
  // already open meanwhile instead of waiting for it; and one such
  // connection opens at a time.
  bool open_ahead = false;
};

class Pool {
 public:
  // Opens one new connection. Called on a pool thread; `deadline` is when the
  // waiting job's acquire timeout runs out.
  using Opener = std::function<Result<std::unique_ptr<PooledConnection>>(
      std::chrono::steady_clock::time_point deadline)>;
  // Receives the connection, or the error that kept the job from getting one
  // ("pool timed out while waiting for an open connection", or the client's
  // error when opening failed).
  using Job = std::move_only_function<void(Result<PooledConnection*>)>;

  static std::shared_ptr<Pool> create(Opener opener, PoolSettings settings = {});
  virtual ~Pool() = default;

  // Queues the job; it runs on a pool thread with a connection of its own for
  // as long as it runs. The span current on the calling thread (a request's,
  // logging::SpanScope) is current on that thread while the job takes its
  // connection and runs, so what is logged for the job carries the
  // request's fields: it must stay alive until the job has reported, and
  // the job reports last.
  virtual void submit(Job job) = 0;

  // Called, from a pool thread, whenever obtaining a connection took longer
  // than `PoolSettings::slow_acquire`. By default it writes the WARN event
  // "acquired connection, but time to acquire exceeded slow threshold"
  // (target quarrow::db::pool); tests may replace it, nullptr restores it.
  using SlowAcquireLogger = void (*)(std::chrono::milliseconds waited,
                                     std::chrono::milliseconds threshold);
  static void set_slow_acquire_logger(SlowAcquireLogger logger) noexcept;
};

// Takes one connection from the pool and gives it back, waiting for it: how
// opening a pool proves that the database can be reached.
Result<void> take_first_connection(Pool& pool);

}  // namespace db
