#include "memory/heap.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t mib = 1024 * 1024;

// One step of a run: an answer of `answer` bytes to a request body of
// `request` bytes (or a large block freed first), then which tickets handed
// out so far are due.
struct Step {
  std::size_t answer = 0;
  std::size_t request = 0;
  bool freed_first = false;
  bool gets_ticket = false;
};

// Each answer that gets a ticket makes every earlier ticket stale: only the
// last large answer's release goes ahead, so answers in quick succession
// keep reusing the memory.
TEST(memory_releases, only_the_last_large_answer_releases) {
  struct Case {
    std::string_view name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"small_answers_release_nothing", {{100, 100}, {mib - 1, mib - 1}, {0, 0}}},
      {"large_answer", {{mib, 0, false, true}}},
      {"large_request_body", {{10, mib, false, true}}},
      {"small_after_large_keeps_its_ticket", {{10, 0}, {5 * mib, 0, false, true}, {10, 0}}},
      {"large_after_large_supersedes", {{mib, 0, false, true}, {2 * mib, 0, false, true}}},
      // a freed catalog counts once, for the next answer, however small
      {"freed_block", {{10, 0, true, true}, {10, 0}}},
      {"freed_block_before_large", {{mib, 0, true, true}, {10, 0}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    memory::Releases releases;
    std::vector<std::uint64_t> tickets;
    for (const Step& step : tc.steps) {
      if (step.freed_first) releases.freed_large();
      const std::uint64_t ticket = releases.answered(step.answer, step.request);
      EXPECT_EQ(ticket != 0, step.gets_ticket) << step.answer << " + " << step.request;
      if (ticket != 0) tickets.push_back(ticket);
    }
    for (std::size_t i = 0; i < tickets.size(); ++i)
      EXPECT_EQ(releases.due(tickets[i]), i + 1 == tickets.size()) << "ticket " << i;
  }
}

// Handing the memory back returns the free top of the heap to the system:
// what a burst of small blocks left behind no longer counts as the heap's.
TEST(memory_releases, release_hands_the_free_heap_back) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers bring their own allocator";
#else
  memory::configure_heap();
  std::vector<char*> blocks;
  blocks.reserve(64 * 1024);  // below the blocks, not above them
  for (int i = 0; i < 64 * 1024; ++i) blocks.push_back(new char[1000]);
  const std::size_t held = mallinfo2().arena;
  for (char* block : blocks) delete[] block;
  blocks.clear();
  // kept by the heap: its free top is below the trim threshold
  EXPECT_GE(mallinfo2().arena, held - mib);
  memory::release();
  EXPECT_LT(mallinfo2().arena + 32 * mib, held);
#endif
}

}  // namespace
