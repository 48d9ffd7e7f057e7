#pragma once

// The one place where a tool call crosses threads. A database job runs on a
// pool thread; as soon as its statement is done and its connection settled,
// its result is handed to the request's own executor (`AppState::resume`),
// and everything after it (the tool output, the JSON-RPC envelope, the text)
// is shaped there, while the pool thread goes back to serve the next job.

#include <utility>

#include "db/types.hpp"
#include "mcp/state.hpp"
#include "mcp/tool_list.hpp"

namespace mcp {

// The completion for a database operation of a tool: on the request's
// executor, a failure goes to `done` as it is and a value through
// `shape(T&&) -> json::Value` (the tool's output). Without a `resume` (tests
// and start-up), the continuation runs on the pool thread itself.
template <class T, class Shape>
db::Callback<T> hand_over(const AppState& state, ToolDone done, Shape shape) {
  return [resume = state.resume, done = std::move(done),
          shape = std::move(shape)](Result<T> result) mutable {
    Task task = [done = std::move(done), shape = std::move(shape),
                 result = std::move(result)]() mutable {
      if (!result) return done(std::unexpected(std::move(result.error())));
      done(shape(std::move(*result)));
    };
    if (resume) {
      resume(std::move(task));
    } else {
      task();
    }
  };
}

}  // namespace mcp
