#include "mcp/runner.hpp"

#include <numeric>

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
            auto& rows = std::get<std::vector<json::Value>>(returned);
            json::Object out;
            out.emplace("count", json::Value(std::uint64_t{rows.size()}));
            out.emplace("rows", std::move(rows));
            return json::Value(std::move(out));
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

std::string complete(const AppState& state, Pending&& pending) {
  Result<json::Value> output = finish(state, std::move(pending));
  return rpc_tool_result(pending.id, std::move(output));
}

}  // namespace mcp
