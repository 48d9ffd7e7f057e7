#pragma once

// Checking a postgres: URL (or key=value conninfo) before a pool is opened.

#include <string_view>

#include "error.hpp"

namespace db::postgres {

// Reads the URL (or key=value conninfo) as libpq will; fails with libpq's
// message when it cannot.
Result<void> check_url(std::string_view url);

}  // namespace db::postgres
