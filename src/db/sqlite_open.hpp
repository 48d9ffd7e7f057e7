#pragma once

// Opening a sqlite pool with settings of the caller's choice, for tests that
// need a small pool or a short acquire timeout.

#include <memory>
#include <string>
#include <string_view>

#include "db/pool.hpp"

namespace db::sqlite {

// What a sqlite: URL asks to open.
struct Target {
  std::string filename;  // what sqlite3_open_v2 gets
  int flags = 0;
  bool memory = false;   // one in-memory database shared by the pool
};

// sqlite:PATH, sqlite://PATH or sqlite::memory:, with an optional
// ?mode=ro|rw|rwc|memory; the path and the query are percent-decoded.
Result<Target> parse_url(std::string_view url);

Result<std::shared_ptr<Pool>> open(std::string_view url, const PoolSettings& settings);

}  // namespace db::sqlite
