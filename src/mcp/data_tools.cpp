#include "mcp/data_tools.hpp"

#include <utility>
#include <vector>

#include "mcp/builders.hpp"

namespace mcp {

namespace {

// A plan of database work `W`.
template <class W, class... A>
Result<Plan> work(A&&... parts) {
  // Braces, not parentheses: clang 14 (the fuzzers' compiler) has no
  // parenthesised aggregate initialisation.
  return Result<Plan>(std::in_place, std::in_place_type<Work>, W{std::forward<A>(parts)...});
}

// The primary-key values the request gave, one object per input row; empty
// when the table has no primary key or some row leaves a key column out.
std::vector<json::Value> primary_keys_given(const db::TableInfo& table, const InsertRows& rows) {
  std::vector<const db::ColumnInfo*> keys;
  for (const db::ColumnInfo& c : table.columns) {
    if (c.primary_key) keys.push_back(&c);
  }
  if (keys.empty()) return {};
  std::vector<json::Value> echo;
  echo.reserve(rows.size());
  for (const json::Object* row : rows) {
    json::Object key;
    for (const db::ColumnInfo* c : keys) {
      auto it = row->find(c->name);
      if (it == row->end()) return {};
      key.emplace(c->name, it->second);
    }
    echo.emplace_back(std::move(key));
  }
  return echo;
}

// The statement of one operation of db_transaction on its table.
Result<db::Statement> build_change(const db::Dialect& dialect, const db::TableInfo& table,
                                   const Change& change) {
  return std::visit(overloaded{
                        [&](const InsertChange& c) -> Result<db::Statement> {
                          if (!c.rows) return fail(c.rows.error());
                          return build_insert(dialect, table, *c.rows, false);
                        },
                        [&](const UpdateEntry& c) { return build_update(dialect, table, c); },
                        [&](const RowFilter& c) { return build_delete(dialect, table, c); },
                    },
                    change);
}

}  // namespace

Result<Plan> select(const SelectArgs& args, const Snapshot& snapshot) {
  auto table = get_table(snapshot, args.table);
  if (!table) return fail(std::move(table.error()));
  auto query = build_select(*snapshot.dialect, **table, args);
  if (!query) return fail(std::move(query.error()));
  return work<Fetch>(std::move(query->statement),
                     RowShape{std::move(*table), std::move(query->columns)});
}

Result<Plan> insert(const InsertArgs& args, const Snapshot& snapshot) {
  auto table = get_table(snapshot, args.table);
  if (!table) return fail(std::move(table.error()));
  if (!args.rows) return fail(args.rows.error());
  auto statement = build_insert(*snapshot.dialect, **table, *args.rows, true);
  if (!statement) return fail(std::move(statement.error()));
  // When the database reports no rows, the keys the request gave are
  // echoed, so the caller can find the rows it just wrote.
  std::vector<json::Value> keys = primary_keys_given(**table, *args.rows);
  return work<Insert>(std::move(*statement), std::move(*table), std::move(keys));
}

Result<Plan> update(const UpdateArgs& args, const Snapshot& snapshot) {
  auto table = get_table(snapshot, args.table);
  if (!table) return fail(std::move(table.error()));
  if (const auto* one = std::get_if<UpdateEntry>(&args.updates)) {
    auto statement = build_update(*snapshot.dialect, **table, *one);
    if (!statement) return fail(std::move(statement.error()));
    return work<Execute>(std::move(*statement));
  }
  const auto& entries = std::get<Result<std::vector<UpdateEntry>>>(args.updates);
  if (!entries) return fail(entries.error());
  Transaction batch;
  batch.statements.reserve(entries->size());
  for (const UpdateEntry& entry : *entries) {
    auto statement = build_update(*snapshot.dialect, **table, entry);
    if (!statement) return fail(std::move(statement.error()));
    batch.statements.push_back(std::move(*statement));
  }
  return work<Transaction>(std::move(batch));
}

Result<Plan> delete_(const DeleteArgs& args, const Snapshot& snapshot) {
  auto table = get_table(snapshot, args.table);
  if (!table) return fail(std::move(table.error()));
  auto statement = build_delete(*snapshot.dialect, **table, args.where);
  if (!statement) return fail(std::move(statement.error()));
  return work<Execute>(std::move(*statement));
}

Result<Plan> transaction(const TransactionArgs& args, const Snapshot& snapshot) {
  if (!args.operations) return fail(args.operations.error());
  Transaction all{{}, true};
  all.statements.reserve(args.operations->size());
  for (const TransactionOperation& operation : *args.operations) {
    auto table = get_table(snapshot, operation.table);
    if (!table) return fail(std::move(table.error()));
    if (!operation.change) return fail(operation.change.error());
    auto statement = build_change(*snapshot.dialect, **table, *operation.change);
    if (!statement) return fail(std::move(statement.error()));
    all.statements.push_back(std::move(*statement));
  }
  return work<Transaction>(std::move(all));
}

}  // namespace mcp
