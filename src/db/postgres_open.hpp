#pragma once

// Opening a postgres pool with settings of the caller's choice, for tests
// that need a small pool or a short acquire timeout.

#include <memory>
#include <string_view>

#include "db/pool.hpp"

namespace db::postgres {

// Reads the URL (or key=value conninfo) as libpq will; fails with libpq's
// message when it cannot.
Result<void> check_url(std::string_view url);

Result<std::shared_ptr<Pool>> open(std::string_view url, const PoolSettings& settings);

}  // namespace db::postgres
