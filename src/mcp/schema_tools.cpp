#include "mcp/schema_tools.hpp"

#include <set>
#include <string>
#include <utility>

#include "mcp/handover.hpp"
#include "mcp/tool_args.hpp"

namespace mcp {

void list_schemas(const AppState& state, const json::Value&, ToolDone done) {
  json::Array schemas;
  {
    const auto catalog = state.catalog->read();
    std::set<std::string_view> names;  // ascending byte order, duplicates removed
    for (const auto& table : catalog->tables) names.insert(table.schema);
    schemas.reserve(names.size());
    for (auto name : names) schemas.emplace_back(name);
  }
  done(json::Object{{"schemas", std::move(schemas)}});
}

void list_tables(const AppState& state, const json::Value& arguments, ToolDone done) {
  // only a text filters; any other "schema" lists every table
  const json::Value* schema = arguments.find("schema");
  const std::string* filter = schema != nullptr ? schema->if_string() : nullptr;
  json::Array tables;
  {
    const auto catalog = state.catalog->read();
    for (const auto& table : catalog->tables) {
      if (filter != nullptr && table.schema != *filter) continue;
      tables.emplace_back(json::Object{{"name", table.name}, {"schema", table.schema}});
    }
  }
  done(json::Object{{"tables", std::move(tables)}});
}

void describe_table(const AppState& state, const json::Value& arguments, ToolDone done) {
  auto names = table_args(arguments);
  if (!names) return done(std::unexpected(std::move(names.error())));
  const auto catalog = state.catalog->read();
  auto table = catalog->table(names->first, names->second);
  if (!table) return done(std::unexpected(std::move(table.error())));
  json::Value described = (*table)->to_json();
  done(std::move(described));
}

void refresh_schema(const AppState& state, const json::Value&, ToolDone done) {
  // Readers keep using the old snapshot while the new one is read; it is
  // swapped in only when the whole read succeeded.
  state.database.inspect(hand_over<db::Catalog>(
      state, std::move(done), [catalog = state.catalog](db::Catalog&& fresh) {
        const std::uint64_t count = fresh.tables.size();
        catalog->replace(std::move(fresh));
        return json::Value(json::Object{{"refreshed", true}, {"table_count", json::Value(count)}});
      }));
}

}  // namespace mcp
