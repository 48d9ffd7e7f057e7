#include "db/types.hpp"

#include <set>
#include <unordered_set>

namespace db {

namespace {

constexpr std::string_view pool_timeout = "pool timed out while waiting for an open connection";

}  // namespace

Error lost_connection(std::string message, bool sent, Outcome outcome) {
  if (!sent || outcome == Outcome::Certain) return Error(ErrorKind::Lost, std::move(message));
  return Error(ErrorKind::LostAfterSend,
               std::move(message) +
                   "; the connection was lost after the statement was sent, so it may have been "
                   "applied");
}

Error pool_timed_out() { return Error(ErrorKind::PoolTimeout, std::string(pool_timeout)); }

Error pool_timed_out(Error cause) {
  return Error(ErrorKind::PoolTimeout, std::string(pool_timeout), std::move(cause));
}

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

Catalog::Catalog(std::vector<TableInfo> list) : tables(std::move(list)) {
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const TableInfo& t = tables[i];
    auto entry = index_.find(t.schema);
    if (entry == index_.end()) entry = index_.emplace(t.schema, SchemaIndex{}).first;
    entry->second.order.push_back(i);
    // The first of two equal names is the one a lookup finds, as in a scan.
    entry->second.by_name.try_emplace(t.name, i);
  }
  indexed_ = tables.size();
}

const TableInfo* Catalog::indexed_table(std::string_view schema, std::string_view name) const {
  const auto entry = index_.find(schema);
  if (entry == index_.end()) return nullptr;
  const auto found = entry->second.by_name.find(name);
  if (found == entry->second.by_name.end()) return nullptr;
  return &tables[found->second];
}

Result<const TableInfo*> Catalog::table(std::string_view schema, std::string_view name) const {
  const TableInfo* found = indexed() ? indexed_table(schema, name) : nullptr;
  if (found != nullptr && found->schema == schema && found->name == name) return found;
  if (!indexed() || found != nullptr) {
    // The list was changed after the index was built: a scan decides.
    for (const auto& t : tables) {
      if (t.schema == schema && t.name == name) return &t;
    }
  }
  std::string message = "unknown table ";
  message.append(schema).append(".").append(name);
  message.append("; call db_refresh_schema if it was created recently");
  return fail(ErrorKind::BadArgument, std::move(message));
}

std::vector<std::string_view> Catalog::schemas() const {
  std::vector<std::string_view> names;
  if (indexed()) {
    names.reserve(index_.size());
    for (const auto& [schema, entry] : index_) names.emplace_back(schema);
    return names;
  }
  std::set<std::string_view> seen;  // ascending byte order, duplicates removed
  for (const auto& t : tables) seen.insert(t.schema);
  names.assign(seen.begin(), seen.end());
  return names;
}

std::vector<const TableInfo*> Catalog::tables_in(std::string_view schema) const {
  std::vector<const TableInfo*> out;
  if (indexed()) {
    if (const auto entry = index_.find(schema); entry != index_.end()) {
      out.reserve(entry->second.order.size());
      for (std::size_t i : entry->second.order) out.push_back(&tables[i]);
    }
    return out;
  }
  for (const auto& t : tables) {
    if (t.schema == schema) out.push_back(&t);
  }
  return out;
}

namespace {

std::unexpected<Error> unknown_column(const TableInfo& table, std::string_view key) {
  std::string message = "unknown column ";
  message.append(key).append(" on ").append(table.schema).append(".").append(table.name);
  return fail(ErrorKind::BadArgument, std::move(message));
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

}  // namespace db
