#pragma once

// The nine tool descriptors that "tools/list" returns. They do not depend on
// the database or the catalog.

#include <string_view>

#include "json/value.hpp"

namespace mcp {

// {"description":…,"inputSchema":…,"name":…}
json::Value tool(std::string_view name, std::string_view description, json::Value input_schema);

// The nine descriptors in their fixed order. Built on first use and never
// changed afterwards, so it is safe to read from any thread.
const json::Array& tools();

// The "tools/list" result, {"tools":[…]}, as compact JSON text; serialised
// once from `tools()`.
std::string_view tools_list_json();

}  // namespace mcp
