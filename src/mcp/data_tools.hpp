#pragma once

// The five data tools, each a pure function from its typed arguments and a
// catalog snapshot to a plan: the table looked up, the arguments checked
// and the statements built, or the first error. Nothing here runs.

#include "mcp/arguments.hpp"
#include "mcp/plan.hpp"

namespace mcp {

Result<Plan> select(const SelectArgs& args, const Snapshot& snapshot);
Result<Plan> insert(const InsertArgs& args, const Snapshot& snapshot);
// One update runs alone; a batch of "updates" runs in one transaction, every
// entry built first, so a bad entry means nothing ran.
Result<Plan> update(const UpdateArgs& args, const Snapshot& snapshot);
// `delete` is a keyword, hence the trailing underscore.
Result<Plan> delete_(const DeleteArgs& args, const Snapshot& snapshot);
// Each operation resolves its own table before its kind is read; every
// statement is built before the first one runs.
Result<Plan> transaction(const TransactionArgs& args, const Snapshot& snapshot);

}  // namespace mcp
