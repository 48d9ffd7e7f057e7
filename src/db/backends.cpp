#include "db/backends.hpp"

#include "db/dialect.hpp"
#include "db/mysql/mysql.hpp"
#include "db/postgres/postgres.hpp"
#include "db/sqlite/sqlite.hpp"

namespace db {

namespace {

constexpr BackendDescriptor table[] = {
    {Backend::Sqlite, {"sqlite:"}, &sqlite::dialect, &sqlite::open},
    {Backend::Postgres, {"postgres:", "postgresql:"}, &postgres::dialect, &postgres::open},
    {Backend::MySql, {"mysql:"}, &mysql::dialect, &mysql::open},
};

constexpr bool in_enum_order() {
  for (std::size_t i = 0; i < std::size(table); ++i) {
    if (static_cast<std::size_t>(table[i].backend) != i) return false;
  }
  return true;
}
static_assert(in_enum_order(), "one descriptor per Backend, in the enumeration's order");

}  // namespace

bool BackendDescriptor::chosen_by(std::string_view url) const noexcept {
  for (std::string_view scheme : schemes) {
    if (!scheme.empty() && url.starts_with(scheme)) return true;
  }
  return false;
}

std::span<const BackendDescriptor> backends() noexcept { return table; }

const BackendDescriptor& descriptor_of(Backend backend) noexcept {
  return table[static_cast<std::size_t>(backend)];
}

const BackendDescriptor* backend_for_url(std::string_view url) noexcept {
  for (const BackendDescriptor& backend : table) {
    if (backend.chosen_by(url)) return &backend;
  }
  return nullptr;
}

const Dialect& dialect_of(Backend backend) noexcept { return descriptor_of(backend).dialect(); }

}  // namespace db
