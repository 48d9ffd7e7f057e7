#pragma once

// How quarrow uses the heap. One heap for all threads keeps what it frees, so
// answers in quick succession reuse memory instead of faulting in fresh
// pages; shortly after the last large answer (or a large catalog let go) the
// free memory is handed back to the system whole. `Releases` decides when;
// the HTTP session asks it after every answer and waits out the delay.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace memory {

// From this size on, an answer or a request body counts as large.
inline constexpr std::size_t large = 1024 * 1024;

// How long after a large answer the memory goes back, unless another large
// answer has followed meanwhile.
inline constexpr std::chrono::milliseconds release_delay{1000};

// Sets the heap up; at start-up, before any other thread runs. One heap for
// all threads (only the main heap can be handed back whole; one heap per
// thread would keep its top), blocks up to 32 MiB from the heap, and only a
// free top beyond 256 MiB handed back by the heap itself.
void configure_heap() noexcept;

// Hands the heap's free memory back to the system now.
void release() noexcept;

// When the memory goes back: after a large answer, once no other large
// answer has been counted for `release_delay`. Thread-safe.
class Releases {
 public:
  // Called once a request has been answered, with the size of its answer
  // and the capacity of its request body: a ticket to come back with after
  // `release_delay` (due()) when either was large or a large block was freed
  // since the last call (freed_large), else 0.
  std::uint64_t answered(std::size_t answer_bytes, std::size_t request_bytes) noexcept {
    const bool freed = take_freed();
    if (!freed && answer_bytes < large && request_bytes < large) return 0;
    return large_answers_.fetch_add(1) + 1;
  }
  // Something large was freed outside any answer (a catalog that a refresh
  // replaced): the next answer is followed by a release as a large one is.
  void freed_large() noexcept { freed_.store(true); }
  // Whether the memory should go back now: no large answer since `ticket`.
  bool due(std::uint64_t ticket) const noexcept { return large_answers_.load() == ticket; }

 private:
  // A plain load first: the line is only written to (and taken from the
  // other cores) once something large was freed.
  bool take_freed() noexcept {
    return freed_.load(std::memory_order_relaxed) && freed_.exchange(false);
  }

  std::atomic<std::uint64_t> large_answers_{0};
  std::atomic<bool> freed_{false};
};

// The process's.
Releases& releases() noexcept;

}  // namespace memory
