#include "db/types.hpp"

#include <unordered_set>

namespace db {

json::Value ColumnInfo::to_json() const {
  json::Object o;
  o.emplace("name", name);
  o.emplace("data_type", data_type);
  o.emplace("native_type", native_type);
  o.emplace("nullable", nullable);
  o.emplace("primary_key", primary_key);
  return o;
}

json::Value TableInfo::to_json() const {
  json::Array cols;
  cols.reserve(columns.size());
  for (const auto& c : columns) cols.push_back(c.to_json());
  json::Object o;
  o.emplace("schema", schema);
  o.emplace("name", name);
  o.emplace("columns", std::move(cols));
  return o;
}

const ColumnInfo* TableInfo::column(std::string_view wanted) const {
  for (const auto& c : columns) {
    if (c.name == wanted) return &c;
  }
  return nullptr;
}

Result<const TableInfo*> Catalog::table(std::string_view schema, std::string_view name) const {
  for (const auto& t : tables) {
    if (t.schema == schema && t.name == name) return &t;
  }
  std::string message = "unknown table ";
  message.append(schema).append(".").append(name);
  message.append("; call db_refresh_schema if it was created recently");
  return fail(std::move(message));
}

namespace {

std::unexpected<Error> unknown_column(const TableInfo& table, std::string_view key) {
  std::string message = "unknown column ";
  message.append(key).append(" on ").append(table.schema).append(".").append(table.name);
  return fail(std::move(message));
}

}  // namespace

Result<const ColumnInfo*> checked_column(const TableInfo& table, std::string_view name) {
  if (const ColumnInfo* column = table.column(name)) return column;
  return unknown_column(table, name);
}

Result<void> validate_columns(const TableInfo& table, const json::Object& object) {
  const auto unknown = [&](const std::string& key) -> Result<void> {
    return unknown_column(table, key);
  };
  // The object iterates in key order, so the smallest unknown key is named.
  // Tables have few columns and requests name fewer: a scan of the columns
  // per key costs less than building a hash set of them, which only pays
  // for wide tables with many keys.
  if (table.columns.size() * object.size() <= 256) {
    for (const auto& [key, value] : object) {
      if (table.column(key) == nullptr) return unknown(key);
    }
    return {};
  }
  std::unordered_set<std::string_view> names;
  names.reserve(table.columns.size());
  for (const auto& c : table.columns) names.insert(c.name);
  for (const auto& [key, value] : object) {
    if (!names.contains(key)) return unknown(key);
  }
  return {};
}

json::Value MutationResult::to_json() const {
  json::Object o;
  o.emplace("rows_affected", json::Value(rows_affected));
  if (last_insert_id) o.emplace("last_insert_id", *last_insert_id);
  if (!rows.empty()) o.emplace("rows", json::Array(rows));
  return o;
}

}  // namespace db
