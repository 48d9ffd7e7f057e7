#pragma once

// Tool dispatch and the argument helpers shared by several tools.

#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "mcp/state.hpp"

namespace mcp {

// Receives the tool's output value or its failure; called exactly once,
// possibly on a database thread.
using ToolDone = std::move_only_function<void(Result<json::Value>)>;

// Runs one "tools/call": matches the name exactly against the nine tools
// ("unknown tool: {name}" otherwise) and serves it.
void call_tool(const AppState& state, std::string_view name, json::Value arguments, ToolDone done);

// ("schema", "table") of the arguments: "schema is required" / "table is required".
Result<std::pair<std::string_view, std::string_view>> table_args(const json::Value& arguments);
// An owned copy of the table the arguments name, looked up in the catalog.
Result<db::TableInfo> get_table(const AppState& state, const json::Value& arguments);
// The rows of an insert: "values" as one row, or the objects of "rows".
Result<std::vector<json::Object>> insert_rows(const json::Value& arguments);

}  // namespace mcp
