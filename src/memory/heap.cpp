#include "memory/heap.hpp"

#include <malloc.h>

namespace memory {

void configure_heap() noexcept {
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
}

void release() noexcept { ::malloc_trim(0); }

Releases& releases() noexcept {
  static Releases process;
  return process;
}

}  // namespace memory
