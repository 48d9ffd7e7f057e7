#include "mcp/tool_list.hpp"

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mcp/data_tools.hpp"
#include "mcp/schema_tools.hpp"

namespace mcp {

namespace {

// A tool's planner over the JSON arguments: read once into `Args`, then
// planned.
template <class Args, Result<Plan> (*plan)(const Args&, const Snapshot&)>
Result<Plan> planner(const json::Value& arguments, const Snapshot& snapshot) {
  return plan(Args::read(arguments), snapshot);
}

using json::Array;
using json::Object;
using json::Value;

Value type(std::string_view name) { return Object{{"type", Value(name)}}; }

Value string_list(std::initializer_list<std::string_view> items) {
  Array out;
  out.reserve(items.size());
  for (auto item : items) out.emplace_back(item);
  return out;
}

// {"properties":…,"required":[…],"type":"object"}; no "required" when the
// list is empty.
Object object_schema(Object properties, std::initializer_list<std::string_view> required = {}) {
  Object schema{{"properties", std::move(properties)}, {"type", "object"}};
  if (required.size() != 0) schema.emplace("required", string_list(required));
  return schema;
}

Value array_of(Value items) { return Object{{"items", std::move(items)}, {"type", "array"}}; }

Value non_empty_array_of(Value items) {
  return Object{{"items", std::move(items)}, {"minItems", 1}, {"type", "array"}};
}

Value enumeration(std::initializer_list<std::string_view> values) {
  return Object{{"enum", string_list(values)}};
}

Value non_empty_object() { return Object{{"minProperties", 1}, {"type", "object"}}; }

std::vector<Tool> build_tools() {
  std::vector<Tool> out;
  out.reserve(9);

  out.push_back(Tool{"db_list_schemas", "List visible database schemas.", object_schema({}),
                     &planner<NoArguments, list_schemas>});

  out.push_back(Tool{"db_list_tables", "List tables, optionally in one schema.",
                     object_schema({{"schema", type("string")}}),
                     &planner<ListTablesArgs, list_tables>});

  out.push_back(Tool{
      "db_describe_table", "Describe columns, native types, nullability and primary keys.",
      object_schema({{"schema", type("string")}, {"table", type("string")}}, {"schema", "table"}),
      &planner<DescribeTableArgs, describe_table>});

  out.push_back(Tool{"db_refresh_schema", "Reload schema metadata after DDL changes.",
                     object_schema({}), &planner<NoArguments, refresh_schema>});

  Value order_by_item = object_schema(
      {{"column", type("string")}, {"direction", enumeration({"asc", "desc"})}}, {"column"});
  out.push_back(Tool{
      "db_select", "Select rows. Filters support eq, ne, gt, gte, lt, lte, in, like and is_null.",
      object_schema({{"columns", array_of(type("string"))},
                     {"filters", type("object")},
                     {"limit", Object{{"maximum", 1000}, {"minimum", 1}, {"type", "integer"}}},
                     {"offset", Object{{"minimum", 0}, {"type", "integer"}}},
                     {"order_by", array_of(std::move(order_by_item))},
                     {"schema", type("string")},
                     {"table", type("string")}},
                    {"schema", "table"}),
      &planner<SelectArgs, select>});

  Object insert_schema = object_schema({{"rows", non_empty_array_of(non_empty_object())},
                                        {"schema", type("string")},
                                        {"table", type("string")},
                                        {"values", non_empty_object()}},
                                       {"schema", "table"});
  insert_schema.emplace("oneOf", Array{Object{{"required", string_list({"values"})}},
                                       Object{{"required", string_list({"rows"})}}});
  out.push_back(Tool{"db_insert",
                     "Insert one row with values or many rows with rows. PostgreSQL and SQLite "
                     "return complete inserted rows; MySQL returns primary/last insert IDs.",
                     std::move(insert_schema), &planner<InsertArgs, insert>});

  Value update_item = object_schema(
      {{"allow_all", type("boolean")}, {"filters", type("object")}, {"values", type("object")}},
      {"values"});
  out.push_back(Tool{"db_update",
                     "Update one operation with values/filters or atomically execute updates[].",
                     object_schema({{"allow_all", type("boolean")},
                                    {"filters", type("object")},
                                    {"schema", type("string")},
                                    {"table", type("string")},
                                    {"updates", non_empty_array_of(std::move(update_item))},
                                    {"values", type("object")}},
                                   {"schema", "table"}),
                     &planner<UpdateArgs, update>});

  out.push_back(Tool{"db_delete",
                     "Delete rows matching advanced filters. Empty filters require allow_all=true.",
                     object_schema({{"allow_all", type("boolean")},
                                    {"filters", type("object")},
                                    {"schema", type("string")},
                                    {"table", type("string")}},
                                   {"schema", "table"}),
                     &planner<DeleteArgs, delete_>});

  Value operation = object_schema({{"allow_all", type("boolean")},
                                   {"filters", type("object")},
                                   {"operation", enumeration({"insert", "update", "delete"})},
                                   {"rows", array_of(type("object"))},
                                   {"schema", type("string")},
                                   {"table", type("string")},
                                   {"values", type("object")}},
                                  {"operation", "schema", "table"});
  out.push_back(Tool{
      "db_transaction", "Atomically execute insert, update and delete operations in order.",
      object_schema({{"operations", non_empty_array_of(std::move(operation))}}, {"operations"}),
      &planner<TransactionArgs, transaction>});
  return out;
}

}  // namespace

Value descriptor(const Tool& tool) {
  return Object{{"description", Value(tool.description)},
                {"inputSchema", tool.input_schema},
                {"name", Value(tool.name)}};
}

std::span<const Tool> tools() {
  static const std::vector<Tool> list = build_tools();
  return list;
}

std::string_view tools_list_json() {
  static const std::string text = [] {
    Array descriptors;
    for (const Tool& tool : tools()) descriptors.push_back(descriptor(tool));
    std::string out = "{\"tools\":";
    json::write(out, Value(std::move(descriptors)));
    out += '}';
    return out;
  }();
  return text;
}

Result<std::shared_ptr<const db::TableInfo>> get_table(const Snapshot& snapshot,
                                                       const Result<TableName>& name) {
  if (!name) return fail(name.error());
  auto table = snapshot.catalog->table(name->schema, name->table);
  if (!table) return fail(std::move(table.error()));
  return std::shared_ptr<const db::TableInfo>(snapshot.catalog, *table);
}

Result<Plan> call_tool(const AppState& state, std::string_view name, const json::Value& arguments) {
  for (const Tool& tool : tools()) {
    if (tool.name == name) {
      return tool.plan(arguments, Snapshot{state.catalog->read(), &state.database.dialect()});
    }
  }
  return fail("unknown tool: " + std::string(name));
}

}  // namespace mcp
