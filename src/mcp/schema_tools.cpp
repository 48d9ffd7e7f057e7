#include "mcp/schema_tools.hpp"

#include <set>
#include <string_view>
#include <utility>

namespace mcp {

Result<Plan> list_schemas(const NoArguments&, const Snapshot& snapshot) {
  std::set<std::string_view> names;  // ascending byte order, duplicates removed
  for (const auto& table : snapshot.catalog->tables) names.insert(table.schema);
  json::Array schemas;
  schemas.reserve(names.size());
  for (auto name : names) schemas.emplace_back(name);
  return Plan(Answer{json::Object{{"schemas", std::move(schemas)}}});
}

Result<Plan> list_tables(const ListTablesArgs& args, const Snapshot& snapshot) {
  json::Array tables;
  for (const auto& table : snapshot.catalog->tables) {
    if (args.schema && table.schema != *args.schema) continue;
    tables.emplace_back(json::Object{{"name", table.name}, {"schema", table.schema}});
  }
  return Plan(Answer{json::Object{{"tables", std::move(tables)}}});
}

Result<Plan> describe_table(const DescribeTableArgs& args, const Snapshot& snapshot) {
  auto table = get_table(snapshot, args.table);
  if (!table) return fail(std::move(table.error()));
  return Plan(Answer{(*table)->to_json()});
}

// Readers keep using the old snapshot while the new one is read.
Result<Plan> refresh_schema(const NoArguments&, const Snapshot&) { return Plan(Work(Inspect{})); }

}  // namespace mcp
