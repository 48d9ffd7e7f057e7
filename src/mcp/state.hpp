#pragma once

// The state handed to every MCP request. Copies are cheap and share the
// database pool and the catalog.

#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "db/database.hpp"

namespace mcp {

// The catalog behind a read-write lock. Readers hold the lock only to take a
// reference to the current snapshot; a refresh swaps in a whole new snapshot,
// so a reader sees either the old catalog or the new one, never a mix.
//
// A large catalog takes megabytes of small blocks that the heap keeps once it
// is freed; freeing one counts for the memory policy as a large answer does
// (memory::Releases::freed_large).
class SharedCatalog {
 public:
  explicit SharedCatalog(db::Catalog initial) : current_(held(std::move(initial))) {}

  std::shared_ptr<const db::Catalog> read() const {
    std::shared_lock lock(mutex_);
    return current_;
  }
  void replace(db::Catalog next) {
    auto fresh = held(std::move(next));
    std::unique_lock lock(mutex_);
    current_.swap(fresh);
    // the old snapshot is released outside the lock, by `fresh`
  }

 private:
  static std::shared_ptr<const db::Catalog> held(db::Catalog catalog);

  mutable std::shared_mutex mutex_;
  std::shared_ptr<const db::Catalog> current_;
};

// Catalogs of at least this many tables count as large when freed (a few
// kilobytes each).
inline constexpr std::size_t large_catalog = 256;

struct AppState {
  db::Database database;
  std::shared_ptr<SharedCatalog> catalog;
};

}  // namespace mcp
