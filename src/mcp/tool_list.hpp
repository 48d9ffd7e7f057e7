#pragma once

// The nine tools: one table of name, description, input schema and planner,
// read both by "tools/list" and by "tools/call". A new tool is one row of
// the table in tool_list.cpp: its arguments type (arguments.hpp) and its
// planner.

#include <span>
#include <string_view>

#include "json/value.hpp"
#include "mcp/plan.hpp"
#include "mcp/state.hpp"

namespace mcp {

// Reads a tool's arguments and plans the call over the snapshot.
using Planner = Result<Plan> (*)(const json::Value& arguments, const Snapshot& snapshot);

struct Tool {
  std::string_view name;
  std::string_view description;
  json::Value input_schema;
  Planner plan;
};

// The nine tools in their fixed "tools/list" order. Built on first use and
// never changed afterwards, so it is safe to read from any thread.
std::span<const Tool> tools();

// {"description":…,"inputSchema":…,"name":…}
json::Value descriptor(const Tool& tool);

// The "tools/list" result, {"tools":[…]}, as compact JSON text; serialised
// once from `tools()`.
std::string_view tools_list_json();

// Plans one "tools/call": matches the name exactly against `tools()`
// ("unknown tool: {name}" otherwise), then plans it over the current catalog
// snapshot and the database's dialect. Nothing runs.
Result<Plan> call_tool(const AppState& state, std::string_view name, const json::Value& arguments);

}  // namespace mcp
