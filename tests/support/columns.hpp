#pragma once

// Catalog columns built by hand for the dialect and statement tests.

#include <string>
#include <utility>

#include "db/types.hpp"

namespace support {

// A column as a catalog reports it; native_type defaults to data_type, and a
// primary-key column is the only one that refuses NULL.
inline db::ColumnInfo col(std::string name, std::string data_type, std::string native_type = "",
                          bool primary_key = false) {
  db::ColumnInfo c;
  c.name = std::move(name);
  c.data_type = std::move(data_type);
  c.native_type = native_type.empty() ? c.data_type : std::move(native_type);
  c.nullable = !primary_key;
  c.primary_key = primary_key;
  return c;
}

}  // namespace support
