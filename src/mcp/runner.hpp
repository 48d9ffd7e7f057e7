#pragma once

// The runner: carries out a plan's database work on the one `Database` and
// turns what comes back into the answer. It works in two steps because the
// database finishes on one of its own threads: `run` starts the operation
// and hands what it returned to a completion that resumes the request on
// its own executor (the HTTP layer makes it so, http/session.hpp); there
// `complete` shapes the answer, while the database thread serves the next
// job.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "db/cancel.hpp"
#include "db/database.hpp"
#include "db/types.hpp"
#include "error.hpp"
#include "json/value.hpp"
#include "mcp/plan.hpp"
#include "mcp/result.hpp"
#include "mcp/rpc.hpp"
#include "mcp/state.hpp"

namespace mcp {

// What the database returned for each kind of work: the new catalog
// (Inspect), the rows already written in both texts of the answer (Fetch,
// written there by the database as it read them), the same for the rows an
// insert returned, with its counts (Insert), the rows affected (Execute), one
// count per statement (Transaction).
using Returned =
    std::variant<db::Catalog, RowsAnswer, InsertAnswer, std::uint64_t, std::vector<std::uint64_t>>;

// A "tools/call" waiting for the database: the request's id, the work, and
// once the work is done, what the database returned (or its error). A
// select whose `cancel` is set stops when it is requested (see
// db::Database::fetch); other work never takes one.
struct Pending {
  json::Value id;
  Work work;
  Result<Returned> returned;
  std::shared_ptr<db::Cancel> cancel;
};

// Gives a select its cancel handle, for whoever may have to stop it (the
// caller leaving); null for any other work, which always runs to its end.
inline std::shared_ptr<db::Cancel> cancel_handle(Pending& pending) {
  if (!std::holds_alternative<Fetch>(pending.work)) return nullptr;
  if (!pending.cancel) pending.cancel = std::make_shared<db::Cancel>();
  return pending.cancel;
}

namespace detail {

// The completion of one database operation: what it returned goes into
// `slot`, then `done()` runs. The result is taken by reference: a by-value
// parameter would be a moved copy that g++ cannot prove set on the success
// path.
template <class T, class Done>
db::Callback<T> returning(Result<Returned>& slot, Done& done) {
  return [slot = &slot, done = std::move(done)](Result<T>&& result) mutable {
    if (result) {
      if (!*slot) *slot = Returned();
      (*slot)->template emplace<T>(std::move(*result));
    } else {
      *slot = std::unexpected(std::move(result.error()));
    }
    done();
  };
}

// The completion of a fetch, whose rows are written into `slot` as they
// are read: only its failure is left to record.
template <class Done>
db::Callback<void> written(Result<Returned>& slot, Done& done) {
  return [slot = &slot, done = std::move(done)](Result<void>&& result) mutable {
    if (!result) *slot = std::unexpected(std::move(result.error()));
    done();
  };
}

// The completion of an insert, whose rows are written into `answer` as
// they are read: its counts, or its failure, are left to record.
template <class Done>
db::Callback<db::MutationResult> inserted(Result<Returned>& slot, InsertAnswer& answer,
                                          Done& done) {
  return [slot = &slot, answer = &answer,
          done = std::move(done)](Result<db::MutationResult>&& result) mutable {
    if (result) {
      answer->counted(*result);
    } else {
      *slot = std::unexpected(std::move(result.error()));
    }
    done();
  };
}

}  // namespace detail

// Starts the database operation of `pending.work`, moving into it the
// statements and what it reads rows by (the row shape, the insert's table).
// When the operation is over, what it returned is in `pending.returned` and
// `done()` is called, once, on a thread of the database layer (or at once on
// this thread when nothing is connected). `pending` must stay where it is
// until then, untouched.
template <class Done>
void run(const db::Database& database, Pending& pending, Done done) {
  Result<Returned>& slot = pending.returned;
  std::visit(overloaded{
                 [&](Inspect&) { database.inspect(detail::returning<db::Catalog>(slot, done)); },
                 [&](Fetch& f) {
                   RowsAnswer& rows = slot.emplace().emplace<RowsAnswer>();
                   database.fetch(std::move(f.statement), std::move(f.rows.table),
                                  std::move(f.rows.columns), rows, detail::written(slot, done),
                                  pending.cancel);
                 },
                 [&](Insert& i) {
                   InsertAnswer& answer = slot.emplace().emplace<InsertAnswer>();
                   database.insert(std::move(i.statement), std::move(i.table), answer,
                                   detail::inserted(slot, answer, done));
                 },
                 [&](Execute& e) {
                   database.execute(std::move(e.statement),
                                    detail::returning<std::uint64_t>(slot, done));
                 },
                 [&](Transaction& t) {
                   database.transaction(std::move(t.statements),
                                        detail::returning<std::vector<std::uint64_t>>(slot, done));
                 },
             },
             pending.work);
}

// The JSON-RPC response of the call: the tool result of the work's answer
// over what the database returned, or of the database's error. A select's
// rows go into the response as they were written, without a tree, and stay
// where they are (see Reply); an insert's are copied once, beside its
// counts. A new catalog (db_refresh_schema) replaces the shared one here,
// whole.
Reply complete(const AppState& state, Pending&& pending);

}  // namespace mcp
