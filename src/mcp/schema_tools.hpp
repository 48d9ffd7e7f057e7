#pragma once

// The four tools that read or reload the schema catalog. The three readers
// answer from the snapshot alone; db_refresh_schema plans the read of the
// whole schema, which the runner swaps in when it succeeds.

#include "mcp/arguments.hpp"
#include "mcp/plan.hpp"

namespace mcp {

Result<Plan> list_schemas(const NoArguments& args, const Snapshot& snapshot);
Result<Plan> list_tables(const ListTablesArgs& args, const Snapshot& snapshot);
Result<Plan> describe_table(const DescribeTableArgs& args, const Snapshot& snapshot);
Result<Plan> refresh_schema(const NoArguments& args, const Snapshot& snapshot);

}  // namespace mcp
