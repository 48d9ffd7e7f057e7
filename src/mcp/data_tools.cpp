#include "mcp/data_tools.hpp"

#include <numeric>

#include "mcp/builders.hpp"
#include "mcp/handover.hpp"
#include "mcp/tool_args.hpp"

namespace mcp {

namespace {

// {"operations":[...],"rows_affected":sum}, plus "committed" for db_transaction.
json::Object counts_output(const std::vector<std::uint64_t>& counts) {
  json::Array operations;
  operations.reserve(counts.size());
  for (std::uint64_t n : counts) operations.emplace_back(n);
  json::Object out;
  out.emplace("operations", std::move(operations));
  out.emplace("rows_affected", std::accumulate(counts.begin(), counts.end(), std::uint64_t{0}));
  return out;
}

void run_counted(const AppState& state, db::Statement statement, ToolDone done) {
  state.database.execute(std::move(statement),
                         hand_over<std::uint64_t>(state, std::move(done), [](std::uint64_t n) {
                           return json::Value(json::Object{{"rows_affected", json::Value(n)}});
                         }));
}

// The primary-key values the request gave, one object per input row; empty
// when the table has no primary key or some row leaves a key column out.
std::vector<json::Value> primary_keys_given(const db::TableInfo& table,
                                            const std::vector<const json::Object*>& rows) {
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

}  // namespace

void select(const AppState& state, const json::Value& arguments, ToolDone done) {
  auto table = get_table(state, arguments);
  if (!table) return done(fail(std::move(table.error())));
  auto query = build_select(state.database.dialect(), **table, arguments);
  if (!query) return done(fail(std::move(query.error())));

  state.database.fetch(std::move(query->statement), std::move(*table), std::move(query->columns),
                       hand_over<std::vector<json::Value>>(
                           state, std::move(done), [](std::vector<json::Value>&& rows) {
                             json::Object out;
                             out.emplace("count", json::Value(std::uint64_t{rows.size()}));
                             out.emplace("rows", std::move(rows));
                             return json::Value(std::move(out));
                           }));
}

void insert(const AppState& state, const json::Value& arguments, ToolDone done) {
  auto table = get_table(state, arguments);
  if (!table) return done(fail(std::move(table.error())));
  auto rows = insert_rows(arguments);
  if (!rows) return done(fail(std::move(rows.error())));
  auto statement = build_insert(state.database.dialect(), **table, *rows, true);
  if (!statement) return done(fail(std::move(statement.error())));

  // When the database reports no rows, the keys the request gave are
  // echoed, so the caller can find the rows it just wrote.
  std::vector<json::Value> echo = primary_keys_given(**table, *rows);
  state.database.insert(
      std::move(*statement), std::move(*table),
      hand_over<db::MutationResult>(state, std::move(done),
                                    [echo = std::move(echo)](db::MutationResult&& result) mutable {
                                      if (result.rows.empty()) result.rows = std::move(echo);
                                      return result.to_json();
                                    }));
}

void update(const AppState& state, const json::Value& arguments, ToolDone done) {
  auto table = get_table(state, arguments);
  if (!table) return done(fail(std::move(table.error())));
  const db::Dialect& dialect = state.database.dialect();

  const json::Value* updates = arguments.find("updates");
  if (updates == nullptr) {
    auto statement = build_update(dialect, **table, arguments);
    if (!statement) return done(fail(std::move(statement.error())));
    return run_counted(state, std::move(*statement), std::move(done));
  }

  const json::Array* entries = updates->if_array();
  if (entries == nullptr) return done(fail("updates must be array"));
  if (entries->empty()) return done(fail("updates cannot be empty"));
  const json::Value* shared_allow_all = arguments.find("allow_all");

  // Every entry is built before anything is sent, so a bad entry means
  // nothing ran.
  std::vector<db::Statement> statements;
  statements.reserve(entries->size());
  for (const json::Value& entry : *entries) {
    json::Value copy = entry;
    if (json::Object* object = copy.if_object();
        object != nullptr && shared_allow_all != nullptr && !object->contains("allow_all")) {
      object->emplace("allow_all", *shared_allow_all);
    }
    auto statement = build_update(dialect, **table, copy);
    if (!statement) return done(fail(std::move(statement.error())));
    statements.push_back(std::move(*statement));
  }
  state.database.transaction(std::move(statements),
                             hand_over<std::vector<std::uint64_t>>(
                                 state, std::move(done), [](std::vector<std::uint64_t>&& counts) {
                                   return json::Value(counts_output(counts));
                                 }));
}

void delete_(const AppState& state, const json::Value& arguments, ToolDone done) {
  auto table = get_table(state, arguments);
  if (!table) return done(fail(std::move(table.error())));
  auto statement = build_delete(state.database.dialect(), **table, arguments);
  if (!statement) return done(fail(std::move(statement.error())));
  run_counted(state, std::move(*statement), std::move(done));
}

void transaction(const AppState& state, const json::Value& arguments, ToolDone done) {
  const json::Value* operations_arg = arguments.find("operations");
  const json::Array* operations = operations_arg != nullptr ? operations_arg->if_array() : nullptr;
  if (operations == nullptr) return done(fail("operations must be array"));
  if (operations->empty()) return done(fail("operations cannot be empty"));
  const db::Dialect& dialect = state.database.dialect();

  std::vector<db::Statement> statements;
  statements.reserve(operations->size());
  for (const json::Value& operation : *operations) {
    // Each operation names its own table, resolved before its kind is read.
    auto table = get_table(state, operation);
    if (!table) return done(fail(std::move(table.error())));
    const json::Value* kind_arg = operation.find("operation");
    if (kind_arg == nullptr || !kind_arg->is_string()) return done(fail("operation is required"));
    const std::string& kind = *kind_arg->if_string();

    Result<db::Statement> statement;
    if (kind == "insert") {
      auto rows = insert_rows(operation);
      if (!rows) return done(fail(std::move(rows.error())));
      statement = build_insert(dialect, **table, *rows, false);
    } else if (kind == "update") {
      statement = build_update(dialect, **table, operation);
    } else if (kind == "delete") {
      statement = build_delete(dialect, **table, operation);
    } else {
      return done(fail("unsupported transaction operation " + kind));
    }
    if (!statement) return done(fail(std::move(statement.error())));
    statements.push_back(std::move(*statement));
  }

  state.database.transaction(std::move(statements),
                             hand_over<std::vector<std::uint64_t>>(
                                 state, std::move(done), [](std::vector<std::uint64_t>&& counts) {
                                   json::Object out = counts_output(counts);
                                   out.emplace("committed", true);
                                   return json::Value(std::move(out));
                                 }));
}

}  // namespace mcp
