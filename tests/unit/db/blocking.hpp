#pragma once

// Waiting for the asynchronous database operations in tests.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/database.hpp"
#include "db/pool.hpp"
#include "support/database.hpp"
#include "support/waiting.hpp"

namespace testing_db {

using support::wait_for;

inline db::Statement stmt(std::string sql, std::vector<json::Value> params = {}) {
  return db::Statement{std::move(sql), std::move(params)};
}

using support::execute;
using support::fetch;
using support::insert;
using support::transaction;

inline Result<std::vector<db::TableInfo>> inspect(const db::Database& db) {
  auto catalog = db::inspect_blocking(db);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  return std::move(catalog->tables);
}

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarrow-db-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace testing_db
