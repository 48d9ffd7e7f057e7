#include "db/connection.hpp"

namespace db {

Result<void> Connection::write(WriteScope scope, std::span<const Statement>,
                               const WriteWork& work) {
  if (scope == WriteScope::Statement) return work(*this);
  if (auto begun = begin(); !begun) return begun;
  auto result = work(*this);
  if (result) result = commit();
  if (!result) settle();
  return result;
}

Result<std::shared_ptr<Pool>> open_pool(Pool::Opener opener, const PoolSettings& settings) {
  auto pool = Pool::create(std::move(opener), settings);
  if (auto first = take_first_connection(*pool); !first) {
    return std::unexpected(std::move(first.error()));
  }
  return pool;
}

}  // namespace db
