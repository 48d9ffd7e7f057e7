#pragma once

// The nine tools: one table of name, description, input schema and handler,
// read both by "tools/list" and by "tools/call". None of it depends on the
// database or the catalog.

#include <functional>
#include <span>
#include <string_view>

#include "json/value.hpp"
#include "mcp/state.hpp"

namespace mcp {

// Receives the tool's output value or its failure; called exactly once,
// possibly on a database thread.
using ToolDone = std::move_only_function<void(Result<json::Value>)>;

// Serves one call. `arguments` stays alive until `done` has run and been
// released, so the handler may keep references to it in what it hands on.
using ToolHandler = void (*)(const AppState& state, const json::Value& arguments, ToolDone done);

struct Tool {
  std::string_view name;
  std::string_view description;
  json::Value input_schema;
  ToolHandler handler;
};

// The nine tools in their fixed "tools/list" order. Built on first use and
// never changed afterwards, so it is safe to read from any thread.
std::span<const Tool> tools();

// {"description":…,"inputSchema":…,"name":…}
json::Value descriptor(const Tool& tool);

// The "tools/list" result, {"tools":[…]}, as compact JSON text; serialised
// once from `tools()`.
std::string_view tools_list_json();

// Runs one "tools/call": matches the name exactly against `tools()`
// ("unknown tool: {name}" otherwise) and calls its handler.
void call_tool(const AppState& state, std::string_view name, json::Value arguments, ToolDone done);

}  // namespace mcp
