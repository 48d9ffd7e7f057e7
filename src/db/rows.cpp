#include "db/rows.hpp"

#include <map>

#include "stable_sort.hpp"

namespace db {

std::vector<TableInfo> group_tables(std::vector<CatalogRow> rows) {
  std::vector<TableInfo> tables;
  std::map<std::pair<std::string, std::string>, std::size_t> index;
  for (CatalogRow& row : rows) {
    auto [it, fresh] = index.try_emplace(std::make_pair(row.schema, row.table), tables.size());
    if (fresh) tables.push_back(TableInfo{std::move(row.schema), std::move(row.table), {}});
    tables[it->second].columns.push_back(std::move(row.column));
  }
  return tables;
}

Error missing_catalog_column(std::string_view name) {
  return Error("no column found for name: " + std::string(name));
}

Error null_catalog_column(std::string_view name) {
  return Error("error occurred while decoding column \"" + std::string(name) +
               "\": unexpected null");
}

namespace detail {

std::vector<std::pair<const std::string*, int>> key_order(const std::vector<std::string>& names) {
  std::vector<std::size_t> order(names.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stable, so among equal names the last column stays last.
  stable_sort_short(order.begin(), order.end(),
                    [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
  std::vector<std::pair<const std::string*, int>> out;
  out.reserve(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t i = order[k];
    if (k + 1 < order.size() && names[order[k + 1]] == names[i]) continue;  // a later column wins
    out.emplace_back(&names[i], static_cast<int>(i));
  }
  return out;
}

}  // namespace detail

}  // namespace db
