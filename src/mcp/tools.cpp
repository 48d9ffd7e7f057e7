#include "mcp/tools.hpp"

#include <array>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "mcp/flows.hpp"

namespace mcp {

namespace {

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
  state.database.inspect(
      [catalog = state.catalog, done = std::move(done)](Result<db::Catalog> fresh) mutable {
        if (!fresh) return done(std::unexpected(std::move(fresh.error())));
        const std::uint64_t count = fresh->tables.size();
        catalog->replace(std::move(*fresh));
        done(json::Object{{"refreshed", true}, {"table_count", json::Value(count)}});
      });
}

using ToolFn = void (*)(const AppState&, const json::Value&, ToolDone);

struct ToolEntry {
  std::string_view name;
  ToolFn run;
};

// The same nine names, in the same order, as the descriptors of "tools/list".
constexpr std::array<ToolEntry, 9> dispatch_table{{
    {"db_list_schemas", &list_schemas},
    {"db_list_tables", &list_tables},
    {"db_describe_table", &describe_table},
    {"db_refresh_schema", &refresh_schema},
    {"db_select", &select},
    {"db_insert", &insert},
    {"db_update", &update},
    {"db_delete", &delete_},
    {"db_transaction", &transaction},
}};

}  // namespace

void call_tool(const AppState& state, std::string_view name, json::Value arguments, ToolDone done) {
  const ToolEntry* entry = nullptr;
  for (const auto& candidate : dispatch_table) {
    if (candidate.name == name) {
      entry = &candidate;
      break;
    }
  }
  if (entry == nullptr) return done(fail("unknown tool: " + std::string(name)));

  // The tools read the arguments by reference and may finish on a database
  // thread, so the arguments live until `done` has run and been released.
  auto kept = std::make_shared<const json::Value>(std::move(arguments));
  const json::Value& view = *kept;
  entry->run(state, view,
             [kept = std::move(kept), done = std::move(done)](Result<json::Value> outcome) mutable {
               done(std::move(outcome));
             });
}

Result<std::pair<std::string_view, std::string_view>> table_args(const json::Value& arguments) {
  const json::Value* schema = arguments.find("schema");
  if (schema == nullptr || !schema->is_string()) return fail("schema is required");
  const json::Value* table = arguments.find("table");
  if (table == nullptr || !table->is_string()) return fail("table is required");
  return std::pair<std::string_view, std::string_view>(*schema->if_string(), *table->if_string());
}

Result<db::TableInfo> get_table(const AppState& state, const json::Value& arguments) {
  auto names = table_args(arguments);
  if (!names) return std::unexpected(std::move(names.error()));
  const auto catalog = state.catalog->read();
  auto table = catalog->table(names->first, names->second);
  if (!table) return std::unexpected(std::move(table.error()));
  return **table;
}

Result<std::vector<json::Object>> insert_rows(const json::Value& arguments) {
  if (const json::Value* values = arguments.find("values"); values != nullptr) {
    const json::Object* row = values->if_object();
    if (row == nullptr) return fail("values must be object");
    return std::vector<json::Object>{*row};
  }
  const json::Value* rows = arguments.find("rows");
  const json::Array* items = rows != nullptr ? rows->if_array() : nullptr;
  if (items == nullptr) return fail("values or rows is required");
  std::vector<json::Object> out;
  out.reserve(items->size());
  for (const auto& item : *items) {
    const json::Object* row = item.if_object();
    if (row == nullptr) return fail("each row must be object");
    out.push_back(*row);
  }
  return out;
}

}  // namespace mcp
