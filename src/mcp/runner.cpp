#include "mcp/runner.hpp"

#include <limits>
#include <numeric>
#include <string>

#include "mcp/rpc.hpp"

namespace mcp {

namespace {

// {"operations":[...],"rows_affected":sum}, and "committed":true for
// db_transaction.
json::Value counts_output(const std::vector<std::uint64_t>& counts, bool committed) {
  json::Array operations;
  operations.reserve(counts.size());
  for (std::uint64_t n : counts) operations.emplace_back(n);
  json::Object out;
  if (committed) out.emplace("committed", true);
  out.emplace("operations", std::move(operations));
  out.emplace("rows_affected", std::accumulate(counts.begin(), counts.end(), std::uint64_t{0}));
  return out;
}

json::Value output_of(const AppState& state, Work& work, Returned& returned) {
  return std::visit(
      overloaded{
          [&](Inspect&) {
            auto& fresh = std::get<db::Catalog>(returned);
            const std::uint64_t count = fresh.tables.size();
            state.catalog->replace(std::move(fresh));
            return json::Value(
                json::Object{{"refreshed", true}, {"table_count", json::Value(count)}});
          },
          [&](Fetch&) {
            // Only for a caller that wants the tree: the reply itself is
            // written from the texts (see complete).
            std::string text;
            std::get<json::RowsWriter>(returned).write_compact(text);
            json::ParseOptions options;
            options.max_depth = std::numeric_limits<std::size_t>::max();
            auto tree = json::parse(text, options);
            return tree ? std::move(*tree) : json::Value(nullptr);
          },
          [&](Insert& insert) {
            auto& result = std::get<db::MutationResult>(returned);
            if (result.rows.empty()) result.rows = std::move(insert.keys_given);
            return result.to_json();
          },
          [&](Execute&) {
            return json::Value(
                json::Object{{"rows_affected", json::Value(std::get<std::uint64_t>(returned))}});
          },
          [&](Transaction& t) {
            return counts_output(std::get<std::vector<std::uint64_t>>(returned), t.committed);
          },
      },
      work);
}

}  // namespace

Result<json::Value> finish(const AppState& state, Pending&& pending) {
  if (!pending.returned) return fail(std::move(pending.returned.error()));
  return output_of(state, pending.work, *pending.returned);
}

Reply complete(const AppState& state, Pending&& pending) {
  if (pending.returned) {
    if (auto* rows = std::get_if<json::RowsWriter>(&*pending.returned); rows != nullptr)
      return Reply(pending.id, std::move(*rows));
  }
  Result<json::Value> output = finish(state, std::move(pending));
  return Reply(rpc_tool_result(pending.id, std::move(output)));
}

}  // namespace mcp
