#include "mcp/schema_tools.hpp"

#include <string_view>
#include <utility>

namespace mcp {

Result<Plan> list_schemas(const NoArguments&, const Snapshot& snapshot) {
  json::Array schemas;
  for (auto name : snapshot.catalog->schemas()) schemas.emplace_back(name);
  return Plan(Answer{json::Object{{"schemas", std::move(schemas)}}});
}

Result<Plan> list_tables(const ListTablesArgs& args, const Snapshot& snapshot) {
  json::Array tables;
  const auto add = [&](const db::TableInfo& table) {
    tables.emplace_back(json::Object{{"name", table.name}, {"schema", table.schema}});
  };
  if (args.schema) {
    const auto in_schema = snapshot.catalog->tables_in(*args.schema);
    tables.reserve(in_schema.size());
    for (const db::TableInfo* table : in_schema) add(*table);
  } else {
    tables.reserve(snapshot.catalog->tables.size());
    for (const auto& table : snapshot.catalog->tables) add(table);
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
