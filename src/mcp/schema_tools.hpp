#pragma once

// The four tools that read or reload the schema catalog; only
// db_refresh_schema goes to the database.

#include "mcp/tool_list.hpp"

namespace mcp {

void list_schemas(const AppState& state, const json::Value& arguments, ToolDone done);
void list_tables(const AppState& state, const json::Value& arguments, ToolDone done);
void describe_table(const AppState& state, const json::Value& arguments, ToolDone done);
void refresh_schema(const AppState& state, const json::Value& arguments, ToolDone done);

}  // namespace mcp
