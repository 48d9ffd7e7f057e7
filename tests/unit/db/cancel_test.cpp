#include "db/cancel.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "db/sqlite/sqlite_connection.hpp"

namespace {

using namespace std::chrono_literals;

// A request reaches only the statement running while it is made: one made
// before keeps the next from starting, one made after it ended touches
// nothing, and the statement's end waits for an interrupt under way.
TEST(cancel, reaches_only_the_statement_it_was_meant_for) {
  {
    db::Cancel cancel;
    int calls = 0;
    {
      const db::Cancel::Running running(&cancel, [&] { ++calls; });
      EXPECT_FALSE(running.stopped_before());
    }
    cancel.request();  // after the statement ended
    EXPECT_TRUE(cancel.requested());
    EXPECT_EQ(calls, 0);
    const db::Cancel::Running next(&cancel, [&] { ++calls; });
    EXPECT_TRUE(next.stopped_before());
    EXPECT_EQ(calls, 0);
  }
  {
    db::Cancel cancel;
    std::atomic<int> calls{0};
    std::atomic<bool> interrupt_done{false};
    std::promise<std::thread::id> interrupted_on;
    {
      const db::Cancel::Running running(&cancel, [&] {
        interrupted_on.set_value(std::this_thread::get_id());
        std::this_thread::sleep_for(100ms);  // a server that takes its time
        ++calls;
        interrupt_done = true;
      });
      cancel.request();
      cancel.request();
      // the one asking does not wait for the interrupt
      EXPECT_NE(interrupted_on.get_future().get(), std::this_thread::get_id());
    }
    // the statement's end waited for it
    EXPECT_TRUE(interrupt_done);
    EXPECT_EQ(calls, 1);
  }
  {
    const db::Cancel::Running nothing_to_stop(nullptr, [] { FAIL(); });
    EXPECT_FALSE(nothing_to_stop.stopped_before());
  }
}

// The LIKE put in place of SQLite's answers as SQLite's does: random
// patterns and texts over letters of both cases, wildcards and multi-byte
// and broken UTF-8, checked against the library's own matcher.
TEST(sqlite_like, matches_as_the_library_does) {
  const std::string pieces[] = {
      "a",    "A",    "b",    "B", "%", "_", "z", "\xc3\xa9", "\xc3\x89", "\xe2\x82\xac",
      "\x80", "\xc3", "\xff", "[", "*", "?", "\\"};
  std::mt19937 random(20240611);
  const auto make = [&](std::size_t most) {
    std::string s;
    const std::size_t n = random() % (most + 1);
    for (std::size_t i = 0; i < n; ++i) s += pieces[random() % std::size(pieces)];
    return s;
  };
  const std::atomic<bool> never{false};
  int matched = 0;
  for (int i = 0; i < 200'000; ++i) {
    const std::string pattern = make(6);
    std::string text = make(8);
    // texts drawn from the pattern's own pieces match more often
    if (i % 2 == 0) {
      text.clear();
      for (char c : pattern)
        text += c == '%' || c == '_' ? pieces[random() % 4] : std::string(1, c);
    }
    const bool library = sqlite3_strlike(pattern.c_str(), text.c_str(), 0) == 0;
    const auto ours = db::sqlite::like(pattern, text, never);
    ASSERT_EQ(ours == db::sqlite::LikeResult::match, library)
        << "'" << text << "' LIKE '" << pattern << "'";
    matched += library ? 1 : 0;
  }
  EXPECT_GT(matched, 10'000);
}

// A match that would take seconds ends soon after the stop is set.
TEST(sqlite_like, stops_inside_a_long_match) {
  const std::string text(1'000'000, 'a');
  const std::string pattern = "%" + std::string(5000, 'a') + "b";
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(200ms);
    stop = true;
  });
  const auto started = std::chrono::steady_clock::now();
  const auto result = db::sqlite::like(pattern, text, stop);
  const auto took = std::chrono::steady_clock::now() - started;
  setter.join();
  EXPECT_EQ(result, db::sqlite::LikeResult::stopped);
  EXPECT_LT(took, 2s);
}

}  // namespace
