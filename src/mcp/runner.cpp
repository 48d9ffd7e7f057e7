/*
 * Shapes the reply to a tool call once its database work is over. A database error becomes a
 * failed tool result; otherwise the kind of work decides which alternative of `returned` is read
 * and how it is written out.
 */
#include "mcp/runner.hpp"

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
  // Counts 2, 0 and 3 give 5. The sum is kept in the type of the start value, so a plain 0 would
  // add up in `int`.
  out.emplace("rows_affected", std::accumulate(counts.begin(), counts.end(), std::uint64_t{0}));
  return out;
}

// The reply to `work` over what the database returned for it.
Reply reply_of(const AppState& state, const json::Value& id, Work& work, Returned& returned) {
  const auto tool_result = [&](json::Value output) {
    return Reply(rpc_tool_result(id, std::move(output)));
  };
  // Each branch reads the alternative that `run` stores for that work; with any other, `std::get`
  // throws.
  return std::visit(
      overloaded{
          [&](Inspect&) {
            auto& fresh = std::get<db::Catalog>(returned);
            // Counted before the catalog is moved away on the next line.
            const std::uint64_t count = fresh.tables.size();
            state.catalog->replace(std::move(fresh));
            return tool_result(
                json::Object{{"refreshed", true}, {"table_count", json::Value(count)}});
          },
          [&](Fetch&) { return Reply(id, std::move(std::get<RowsAnswer>(returned))); },
          [&](Insert& insert) {
            auto& answer = std::get<InsertAnswer>(returned);
            // Only when no rows came back, since `given_rows` adds to those already written.
            if (!answer.has_rows()) answer.given_rows(insert.keys_given);
            return Reply(id, answer);
          },
          [&](Execute&) {
            return tool_result(
                json::Object{{"rows_affected", json::Value(std::get<std::uint64_t>(returned))}});
          },
          [&](Transaction& t) {
            return tool_result(
                counts_output(std::get<std::vector<std::uint64_t>>(returned), t.committed));
          },
      },
      work);
}

}  // namespace

Reply complete(const AppState& state, Pending&& pending) {
  // The error has to be ruled out first, because dereferencing `returned` without a value is
  // undefined.
  if (!pending.returned)
    return Reply(rpc_tool_result(pending.id, fail(std::move(pending.returned.error()))));
  return reply_of(state, pending.id, pending.work, *pending.returned);
}

}  // namespace mcp
