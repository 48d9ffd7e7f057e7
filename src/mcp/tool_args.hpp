#pragma once

// Argument readers shared by several tools.

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "mcp/state.hpp"

namespace mcp {

// ("schema", "table") of the arguments: "schema is required" / "table is required".
Result<std::pair<std::string_view, std::string_view>> table_args(const json::Value& arguments);
// The table the arguments name, looked up in the current catalog snapshot;
// the pointer shares (and keeps alive) that snapshot, so nothing is copied.
Result<std::shared_ptr<const db::TableInfo>> get_table(const AppState& state,
                                                       const json::Value& arguments);
// The rows of an insert: "values" as one row, or the objects of "rows". The
// rows are not copied: they point into `arguments`, which must outlive them.
Result<std::vector<const json::Object*>> insert_rows(const json::Value& arguments);
Result<std::vector<const json::Object*>> insert_rows(const json::Value&& arguments) = delete;

}  // namespace mcp
