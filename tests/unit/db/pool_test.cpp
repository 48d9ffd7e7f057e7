#include "db/pool.hpp"

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "support/waiting.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

// The pool with its threads and the real clock: jobs reach connections and
// come back, across threads. Its decisions, case by case and with made-up
// times, are tested in pool_core_test.cpp.

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts what the pool does with its connections.
struct Tally {
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::atomic<int> open_now{0};
  std::atomic<int> most_open{0};
  // The connections opened from now on say they are always alive.
  std::atomic<bool> always_alive{false};
};

class FakeConnection final : public db::PooledConnection {
 public:
  FakeConnection(std::shared_ptr<Tally> tally, int number) : tally_(std::move(tally)), id(number) {
    const int now = ++tally_->open_now;
    int most = tally_->most_open.load();
    while (now > most && !tally_->most_open.compare_exchange_weak(most, now)) {
    }
  }
  ~FakeConnection() override {
    --tally_->open_now;
    ++tally_->closed;
  }
  bool alive() override { return is_alive; }
  bool always_alive() const noexcept override { return known_alive; }

  std::shared_ptr<Tally> tally_;
  int id;
  std::atomic<bool> is_alive{true};
  const bool known_alive = tally_->always_alive;
};

db::Pool::Opener fake_opener(std::shared_ptr<Tally> tally) {
  return [tally](Clock::time_point) -> Result<std::unique_ptr<db::PooledConnection>> {
    const int id = ++tally->opened;
    return std::make_unique<FakeConnection>(tally, id);
  };
}

// One connection, so a job that follows another always finds it idle (with
// more, a job submitted from inside a finishing one may get a second one).
db::PoolSettings small_settings() {
  db::PoolSettings s;
  s.max_connections = 1;
  s.acquire_timeout = 2s;
  return s;
}

// Takes a connection, lets `use` run with it, and returns what it returned.
template <class F>
auto with_connection(db::Pool& pool, F use) {
  using R = decltype(use(std::declval<Result<db::PooledConnection*>>()));
  std::promise<R> done;
  auto future = done.get_future();
  pool.submit([&](Result<db::PooledConnection*> conn) { done.set_value(use(std::move(conn))); });
  return future.get();
}

int connection_id(db::Pool& pool) {
  return with_connection(pool, [](Result<db::PooledConnection*> c) {
    return c ? static_cast<FakeConnection*>(*c)->id : -1;
  });
}

using support::Gate;

TEST(pool_test, opens_nothing_before_the_first_job) {
  auto tally = std::make_shared<Tally>();
  auto pool = db::Pool::create(fake_opener(tally), small_settings());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(tally->opened, 0);
  EXPECT_EQ(connection_id(*pool), 1);
  EXPECT_EQ(connection_id(*pool), 1) << "an idle connection is reused";
  EXPECT_EQ(tally->opened, 1);
}

TEST(pool_test, waiters_are_served_in_arrival_order) {
  auto tally = std::make_shared<Tally>();
  auto settings = small_settings();
  auto pool = db::Pool::create(fake_opener(tally), settings);

  // Backlogs of several sizes, one after another on the same pool: the
  // queued jobs' storage grows and is reused without mixing them up.
  for (const int waiters : {8, 40, 3, 70}) {
    SCOPED_TRACE(waiters);
    Gate gate;
    std::promise<void> holding;
    pool->submit([&](Result<db::PooledConnection*> c) {
      ASSERT_TRUE(c);
      holding.set_value();
      gate.wait();
    });
    holding.get_future().wait();

    std::mutex m;
    std::vector<int> order;
    std::promise<void> all_done;
    for (int i = 0; i < waiters; ++i) {
      pool->submit([&, i](Result<db::PooledConnection*> c) {
        ASSERT_TRUE(c);
        bool last = false;
        {
          std::lock_guard lock(m);
          order.push_back(i);
          last = std::ssize(order) == waiters;
        }
        if (last) all_done.set_value();
      });
    }
    gate.open();
    all_done.get_future().wait();
    std::vector<int> expected(waiters);
    for (int i = 0; i < waiters; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
  }
}

TEST(pool_test, eleventh_waiter_times_out_while_ten_finish) {
  auto tally = std::make_shared<Tally>();
  db::PoolSettings settings;  // ten connections
  settings.acquire_timeout = 1s;
  auto pool = db::Pool::create(fake_opener(tally), settings);

  Gate gate;
  std::atomic<int> started{0};
  std::vector<std::promise<bool>> finished(10);
  for (auto& f : finished) {
    pool->submit([&, &f = f](Result<db::PooledConnection*> c) {
      ++started;
      gate.wait();
      f.set_value(c.has_value());
    });
  }
  // The ten hold every connection before the eleventh asks (worker threads
  // can be slow to start on a busy machine).
  for (int i = 0; i < 400 && started < 10; ++i) std::this_thread::sleep_for(25ms);
  std::promise<Result<db::PooledConnection*>> eleventh;
  const auto asked = Clock::now();
  Clock::time_point answered;
  pool->submit([&](Result<db::PooledConnection*> c) {
    answered = Clock::now();
    eleventh.set_value(c);
  });

  // The eleventh fails although no connection ever frees up.
  auto result = eleventh.get_future().get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "pool timed out while waiting for an open connection");
  EXPECT_GE(answered - asked, 1s);
  EXPECT_LT(answered - asked, 5s);
  EXPECT_EQ(started, 10);

  gate.open();
  for (auto& f : finished) EXPECT_TRUE(f.get_future().get());
  EXPECT_EQ(tally->most_open, 10);
  // Still usable afterwards.
  EXPECT_GT(connection_id(*pool), 0);
}

TEST(pool_test, never_opens_more_than_the_maximum) {
  auto tally = std::make_shared<Tally>();
  auto settings = small_settings();
  settings.max_connections = 3;
  auto pool = db::Pool::create(fake_opener(tally), settings);
  std::atomic<int> running{0}, most{0}, ok{0};
  std::vector<std::future<void>> done;
  std::vector<std::promise<void>> promises(30);
  for (auto& p : promises) {
    done.push_back(p.get_future());
    pool->submit([&, &p = p](Result<db::PooledConnection*> c) {
      if (c) ++ok;
      const int now = ++running;
      int m = most.load();
      while (now > m && !most.compare_exchange_weak(m, now)) {
      }
      std::this_thread::sleep_for(2ms);
      --running;
      p.set_value();
    });
  }
  for (auto& f : done) f.wait();
  EXPECT_EQ(ok, 30);
  EXPECT_LE(most, 3);
  EXPECT_LE(tally->most_open, 3);
  EXPECT_LE(tally->opened, 3);
}

TEST(pool_test, dead_or_broken_connections_are_replaced_without_error) {
  struct Case {
    const char* name;
    bool always_alive;
    void (*spoil)(FakeConnection&);
    int second;  // the connection the next job gets
  };
  const Case cases[] = {
      {"dead_while_idle", false, [](FakeConnection& c) { c.is_alive = false; }, 2},
      {"broken_by_its_job", false, [](FakeConnection& c) { c.broken = true; }, 2},
      {"always_alive_broken_by_its_job", true, [](FakeConnection& c) { c.broken = true; }, 2},
      // one that is always alive is not asked
      {"always_alive_not_asked", true, [](FakeConnection& c) { c.is_alive = false; }, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto tally = std::make_shared<Tally>();
    tally->always_alive = tc.always_alive;
    auto settings = small_settings();
    auto pool = db::Pool::create(fake_opener(tally), settings);
    const int first = with_connection(*pool, [&](Result<db::PooledConnection*> c) {
      auto& conn = static_cast<FakeConnection&>(**c);
      tc.spoil(conn);
      return conn.id;
    });
    const int second = connection_id(*pool);
    const int third = connection_id(*pool);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, tc.second);
    EXPECT_EQ(third, tc.second) << "the connection that served stays";
    EXPECT_EQ(tally->closed, tc.second - 1);
    EXPECT_EQ(tally->open_now, 1);
  }
}

TEST(pool_test, old_connections_are_not_reused) {
  auto tally = std::make_shared<Tally>();
  auto settings = small_settings();
  settings.max_lifetime = 100ms;
  auto pool = db::Pool::create(fake_opener(tally), settings);
  // The connection opens between these two moments; a busy machine may
  // stretch either call, so each check holds whatever the scheduling.
  const auto asked = Clock::now();
  EXPECT_EQ(connection_id(*pool), 1);
  const auto first_done = Clock::now();
  while (Clock::now() - asked < 60ms) {
    // Busy use does not extend a connection's life.
    const int id = connection_id(*pool);
    if (Clock::now() - asked < settings.max_lifetime) {
      EXPECT_EQ(id, 1);
    }
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_until(first_done + settings.max_lifetime + 10ms);
  EXPECT_EQ(connection_id(*pool), 2);
  EXPECT_EQ(tally->closed, 1);
}

TEST(pool_test, idle_connections_close_on_their_own) {
  auto tally = std::make_shared<Tally>();
  auto settings = small_settings();
  settings.idle_timeout = 50ms;
  auto pool = db::Pool::create(fake_opener(tally), settings);
  EXPECT_EQ(connection_id(*pool), 1);
  // Closed with no further job arriving.
  const auto until = Clock::now() + 2s;
  while (tally->closed == 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(tally->closed, 1);
  EXPECT_EQ(tally->open_now, 0);
  EXPECT_EQ(connection_id(*pool), 2);
}

TEST(pool_test, opener_failure_reaches_the_job) {
  auto tally = std::make_shared<Tally>();
  std::atomic<bool> refuse{true};
  std::atomic<Clock::duration::rep> budget{0};
  auto opener = [&, inner = fake_opener(tally)](
                    Clock::time_point deadline) -> Result<std::unique_ptr<db::PooledConnection>> {
    budget = (deadline - Clock::now()).count();
    if (refuse) return fail("(code: 14) unable to open database file");
    return inner(deadline);
  };
  auto settings = small_settings();
  settings.acquire_timeout = 5s;
  auto pool = db::Pool::create(opener, settings);
  auto message = with_connection(*pool, [](Result<db::PooledConnection*> c) {
    return c ? std::string("connected") : c.error().message;
  });
  EXPECT_EQ(message, "(code: 14) unable to open database file");
  // The opener works against the job's own acquire deadline.
  EXPECT_GT(Clock::duration(budget.load()), 4s);
  EXPECT_LE(Clock::duration(budget.load()), 5s);

  refuse = false;
  EXPECT_EQ(connection_id(*pool), 1);
}

// A job that waits for the only connection, held by another job for 100 ms,
// is reported once; the first job, served at once, is not.
// The report is made in the span of the request whose job waited.
void slow_acquisition_is_reported(bool always_alive) {
  static std::atomic<int> reports;
  static std::atomic<const logging::Span*> reported_in;
  reports = 0;
  reported_in = nullptr;
  db::Pool::set_slow_acquire_logger(
      [](std::chrono::milliseconds waited, std::chrono::milliseconds threshold) {
        EXPECT_GE(waited, threshold);
        EXPECT_EQ(threshold, 50ms);
        ++reports;
        reported_in = logging::current_span();
      });
  auto tally = std::make_shared<Tally>();
  tally->always_alive = always_alive;
  auto settings = small_settings();
  settings.slow_acquire = 50ms;
  auto pool = db::Pool::create(fake_opener(tally), settings);
  connection_id(*pool);
  EXPECT_EQ(reports, 0);

  Gate gate;
  std::promise<void> holding;
  pool->submit([&](Result<db::PooledConnection*>) {
    holding.set_value();
    gate.wait();
  });
  holding.get_future().wait();
  std::thread opener([&] {
    std::this_thread::sleep_for(100ms);
    gate.open();
  });
  const logging::Span request{"request", {}};
  {
    const logging::SpanScope scope(request);
    connection_id(*pool);
  }
  opener.join();
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(reported_in, &request);
  db::Pool::set_slow_acquire_logger(nullptr);
}

TEST(pool_test, slow_acquisition_is_reported) {
  for (const bool always_alive : {false, true}) {
    SCOPED_TRACE(always_alive ? "always alive" : "asked whether alive");
    slow_acquisition_is_reported(always_alive);
  }
}

// A job runs in the span that was current where it was submitted (a
// request's), so what it logs on its pool thread carries the request's
// fields; a job submitted outside any span runs in none, also on a thread
// that ran a request's job before.
TEST(pool_test, jobs_run_in_the_span_they_were_submitted_in) {
  auto pool = db::Pool::create(fake_opener(std::make_shared<Tally>()), small_settings());
  const logging::Field fields[] = {{"method", "POST"}, {"uri", "/mcp"}};
  const logging::Span request{"request", fields};
  const logging::Span other{"request", {}};
  auto span_of_job = [&] {
    return with_connection(*pool,
                           [](Result<db::PooledConnection*>) { return logging::current_span(); });
  };
  {
    const logging::SpanScope scope(request);
    EXPECT_EQ(span_of_job(), &request);
    {
      const logging::SpanScope inner(other);
      EXPECT_EQ(span_of_job(), &other);
    }
    EXPECT_EQ(span_of_job(), &request);
  }
  EXPECT_EQ(span_of_job(), nullptr);
}

TEST(pool_test, dropping_the_pool_stops_its_threads) {
  auto tally = std::make_shared<Tally>();
  {
    auto settings = small_settings();
    settings.max_connections = 2;
    auto pool = db::Pool::create(fake_opener(tally), settings);
    for (int i = 0; i < 2; ++i) connection_id(*pool);
  }
  EXPECT_EQ(tally->open_now, 0);

  // Queued jobs still hear back when the last handle goes while one runs.
  auto settings = small_settings();
  auto pool = db::Pool::create(fake_opener(tally), settings);
  Gate gate;
  std::promise<void> holding;
  pool->submit([&](Result<db::PooledConnection*>) {
    holding.set_value();
    gate.wait();
  });
  holding.get_future().wait();
  std::promise<std::string> queued;
  pool->submit([&](Result<db::PooledConnection*> c) {
    queued.set_value(c ? "connected" : c.error().message);
  });
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    gate.open();
  });
  pool.reset();
  release.join();
  EXPECT_EQ(queued.get_future().get(), "pool closed");
  EXPECT_EQ(tally->open_now, 0);
}

TEST(pool_test, last_handle_may_go_on_a_pool_thread) {
  auto tally = std::make_shared<Tally>();
  auto pool = db::Pool::create(fake_opener(tally), small_settings());
  auto gate = std::make_shared<Gate>();
  std::promise<void> done;
  pool->submit([&done, gate, keep = pool](Result<db::PooledConnection*>) mutable {
    gate->wait();
    keep.reset();  // the last handle
    done.set_value();
  });
  pool.reset();
  gate->open();
  done.get_future().wait();
  const auto until = Clock::now() + 2s;
  while (tally->open_now != 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(tally->open_now, 0);
}

}  // namespace
