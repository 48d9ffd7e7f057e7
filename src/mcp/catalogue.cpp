#include "mcp/catalogue.hpp"

#include <initializer_list>
#include <string>
#include <utility>

namespace mcp {

namespace {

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

Array build_tools() {
  Array out;
  out.reserve(9);

  out.push_back(tool("db_list_schemas", "List visible database schemas.", object_schema({})));

  out.push_back(tool("db_list_tables", "List tables, optionally in one schema.",
                     object_schema({{"schema", type("string")}})));

  out.push_back(tool(
      "db_describe_table", "Describe columns, native types, nullability and primary keys.",
      object_schema({{"schema", type("string")}, {"table", type("string")}}, {"schema", "table"})));

  out.push_back(
      tool("db_refresh_schema", "Reload schema metadata after DDL changes.", object_schema({})));

  Value order_by_item = object_schema(
      {{"column", type("string")}, {"direction", enumeration({"asc", "desc"})}}, {"column"});
  out.push_back(tool(
      "db_select", "Select rows. Filters support eq, ne, gt, gte, lt, lte, in, like and is_null.",
      object_schema({{"columns", array_of(type("string"))},
                     {"filters", type("object")},
                     {"limit", Object{{"maximum", 1000}, {"minimum", 1}, {"type", "integer"}}},
                     {"offset", Object{{"minimum", 0}, {"type", "integer"}}},
                     {"order_by", array_of(std::move(order_by_item))},
                     {"schema", type("string")},
                     {"table", type("string")}},
                    {"schema", "table"})));

  Object insert_schema = object_schema({{"rows", non_empty_array_of(non_empty_object())},
                                        {"schema", type("string")},
                                        {"table", type("string")},
                                        {"values", non_empty_object()}},
                                       {"schema", "table"});
  insert_schema.emplace("oneOf", Array{Object{{"required", string_list({"values"})}},
                                       Object{{"required", string_list({"rows"})}}});
  out.push_back(tool("db_insert",
                     "Insert one row with values or many rows with rows. PostgreSQL and SQLite "
                     "return complete inserted rows; MySQL returns primary/last insert IDs.",
                     std::move(insert_schema)));

  Value update_item = object_schema(
      {{"allow_all", type("boolean")}, {"filters", type("object")}, {"values", type("object")}},
      {"values"});
  out.push_back(tool("db_update",
                     "Update one operation with values/filters or atomically execute updates[].",
                     object_schema({{"allow_all", type("boolean")},
                                    {"filters", type("object")},
                                    {"schema", type("string")},
                                    {"table", type("string")},
                                    {"updates", non_empty_array_of(std::move(update_item))},
                                    {"values", type("object")}},
                                   {"schema", "table"})));

  out.push_back(tool("db_delete",
                     "Delete rows matching advanced filters. Empty filters require allow_all=true.",
                     object_schema({{"allow_all", type("boolean")},
                                    {"filters", type("object")},
                                    {"schema", type("string")},
                                    {"table", type("string")}},
                                   {"schema", "table"})));

  Value operation = object_schema({{"allow_all", type("boolean")},
                                   {"filters", type("object")},
                                   {"operation", enumeration({"insert", "update", "delete"})},
                                   {"rows", array_of(type("object"))},
                                   {"schema", type("string")},
                                   {"table", type("string")},
                                   {"values", type("object")}},
                                  {"operation", "schema", "table"});
  out.push_back(tool(
      "db_transaction", "Atomically execute insert, update and delete operations in order.",
      object_schema({{"operations", non_empty_array_of(std::move(operation))}}, {"operations"})));
  return out;
}

}  // namespace

Value tool(std::string_view name, std::string_view description, Value input_schema) {
  return Object{{"description", Value(description)},
                {"inputSchema", std::move(input_schema)},
                {"name", Value(name)}};
}

const Array& tools() {
  static const Array list = build_tools();
  return list;
}

std::string_view tools_list_json() {
  static const std::string text = [] {
    std::string out = "{\"tools\":";
    json::write(out, Value(tools()));
    out += '}';
    return out;
  }();
  return text;
}

}  // namespace mcp
