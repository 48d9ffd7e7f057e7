#pragma once

// The five data tools. Each checks its arguments, builds its statements and
// runs them; `done` gets the tool's output or the first error.

#include "mcp/tool_list.hpp"

namespace mcp {

void select(const AppState& state, const json::Value& arguments, ToolDone done);
void insert(const AppState& state, const json::Value& arguments, ToolDone done);
void update(const AppState& state, const json::Value& arguments, ToolDone done);
// `delete` is a keyword, hence the trailing underscore.
void delete_(const AppState& state, const json::Value& arguments, ToolDone done);
void transaction(const AppState& state, const json::Value& arguments, ToolDone done);

}  // namespace mcp
