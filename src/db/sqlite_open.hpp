#pragma once

// Opening a sqlite pool with settings of the caller's choice, for tests that
// need a small pool or a short acquire timeout.

#include <memory>
#include <string_view>

#include "db/pool.hpp"

namespace db::sqlite {

Result<std::shared_ptr<Pool>> open(std::string_view url, const PoolSettings& settings);

}  // namespace db::sqlite
