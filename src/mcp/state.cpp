#include "mcp/state.hpp"

#include "memory/heap.hpp"

namespace mcp {

// The last holder of a snapshot frees it, wherever that is: a refresh, or a
// request that still read the old catalog when the refresh swapped it.
std::shared_ptr<const db::Catalog> SharedCatalog::held(db::Catalog catalog) {
  return std::shared_ptr<const db::Catalog>(
      new db::Catalog(std::move(catalog)), [](const db::Catalog* gone) {
        const bool large = gone->tables.size() >= large_catalog;
        delete gone;
        if (large) memory::releases().freed_large();
      });
}

}  // namespace mcp
