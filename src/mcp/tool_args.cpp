#include "mcp/tool_args.hpp"

namespace mcp {

Result<std::pair<std::string_view, std::string_view>> table_args(const json::Value& arguments) {
  const json::Value* schema = arguments.find("schema");
  if (schema == nullptr || !schema->is_string()) return fail("schema is required");
  const json::Value* table = arguments.find("table");
  if (table == nullptr || !table->is_string()) return fail("table is required");
  return std::pair<std::string_view, std::string_view>(*schema->if_string(), *table->if_string());
}

Result<std::shared_ptr<const db::TableInfo>> get_table(const AppState& state,
                                                       const json::Value& arguments) {
  auto names = table_args(arguments);
  if (!names) return std::unexpected(std::move(names.error()));
  std::shared_ptr<const db::Catalog> catalog = state.catalog->read();
  auto table = catalog->table(names->first, names->second);
  if (!table) return std::unexpected(std::move(table.error()));
  return std::shared_ptr<const db::TableInfo>(std::move(catalog), *table);
}

Result<std::vector<const json::Object*>> insert_rows(const json::Value& arguments) {
  if (const json::Value* values = arguments.find("values"); values != nullptr) {
    const json::Object* row = values->if_object();
    if (row == nullptr) return fail("values must be object");
    return std::vector<const json::Object*>{row};
  }
  const json::Value* rows = arguments.find("rows");
  const json::Array* items = rows != nullptr ? rows->if_array() : nullptr;
  if (items == nullptr) return fail("values or rows is required");
  std::vector<const json::Object*> out;
  out.reserve(items->size());
  for (const auto& item : *items) {
    const json::Object* row = item.if_object();
    if (row == nullptr) return fail("each row must be object");
    out.push_back(row);
  }
  return out;
}

}  // namespace mcp
