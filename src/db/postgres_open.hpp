#pragma once

// Opening a postgres pool with settings of the caller's choice, for tests
// that need a small pool or a short acquire timeout.

#include <memory>
#include <string_view>

#include "db/pool.hpp"

namespace db::postgres {

Result<std::shared_ptr<Pool>> open(std::string_view url, const PoolSettings& settings);

}  // namespace db::postgres
