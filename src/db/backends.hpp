#pragma once

// The backends, each registered by one descriptor in one table
// (backends.cpp): the URL schemes that choose it, its SQL dialect and how a
// pool of its connections is opened. A new backend is its own files (a
// Connection, a URL reader, a Dialect, the two functions its descriptor
// names), an enumerator of `Backend` and one line of that table.

#include <array>
#include <memory>
#include <span>
#include <string_view>

#include "db/types.hpp"
#include "error.hpp"

namespace db {

class Dialect;
class Pool;
struct PoolSettings;

struct BackendDescriptor {
  Backend backend;
  // The URL prefixes that choose the backend, up to and including the colon,
  // matched byte for byte (no trimming, no case folding); an empty one is
  // unused.
  std::array<std::string_view, 2> schemes;
  // Quoting, placeholders, casts; it lives as long as the program.
  const Dialect& (*dialect)() noexcept;
  // Reads the URL (scheme included) and opens a pool of connections, taking
  // one first (see open_pool in db/connection.hpp).
  Result<std::shared_ptr<Pool>> (*open)(std::string_view url, const PoolSettings& settings);

  bool chosen_by(std::string_view url) const noexcept;
};

// Every backend, in the order of `Backend`.
std::span<const BackendDescriptor> backends() noexcept;

const BackendDescriptor& descriptor_of(Backend backend) noexcept;

// The backend whose scheme begins `url`, or nullptr.
const BackendDescriptor* backend_for_url(std::string_view url) noexcept;

}  // namespace db
