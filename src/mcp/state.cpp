#include "mcp/state.hpp"

#include <atomic>

namespace mcp {

namespace {
std::atomic<bool> dropped_large_catalog{false};
}  // namespace

// Asked after every request: a plain load first, so that the line is only
// written to (and taken from the other cores) once a catalog was dropped.
bool take_dropped_catalog() {
  return dropped_large_catalog.load(std::memory_order_relaxed) &&
         dropped_large_catalog.exchange(false);
}

// The last holder of a snapshot frees it, wherever that is: a refresh, or a
// request that still read the old catalog when the refresh swapped it.
std::shared_ptr<const db::Catalog> SharedCatalog::held(db::Catalog catalog) {
  return std::shared_ptr<const db::Catalog>(
      new db::Catalog(std::move(catalog)), [](const db::Catalog* gone) {
        const bool large = gone->tables.size() >= large_catalog;
        delete gone;
        if (large) dropped_large_catalog.store(true);
      });
}

}  // namespace mcp
