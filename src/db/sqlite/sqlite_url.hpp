#pragma once

// Reading a sqlite: URL into what sqlite3_open_v2 is given.

#include <string>
#include <string_view>

#include "error.hpp"

namespace db::sqlite {

// What a sqlite: URL asks to open.
struct Target {
  std::string filename;  // what sqlite3_open_v2 gets
  int flags = 0;         // its SQLITE_OPEN_* flags
  bool memory = false;   // one in-memory database shared by the pool
};

// sqlite:PATH, sqlite://PATH or sqlite::memory:, with an optional
// ?mode=ro|rw|rwc|memory (default rw: the file must exist); the path and the
// query are percent-decoded ("+" stays a plus). Every failure reads "invalid
// sqlite URL: ..." and quotes nothing but an unknown option's name or mode.
Result<Target> parse_url(std::string_view url);

}  // namespace db::sqlite
