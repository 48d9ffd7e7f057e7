#pragma once

// POST /mcp's body answered, database work included: one awaitable from the
// body to the reply. Decoding, planning, the database's work on its own
// thread and the shaping of the answer all happen in here; the caller sees
// the body go in and the reply come out, resumed on its own executor.
// Included by the HTTP session only: it brings Asio's awaitable with it.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "log/log.hpp"
#include "mcp/handler.hpp"
#include "mcp/state.hpp"

namespace db {
class Cancel;
}

namespace mcp {

// The caller's side of stopping a read whose answer nobody waits for any
// more. While the database reads for the request, `watch` holds the read's
// cancel handle and may request it (the client has gone); `unwatch` ends
// that before the answer is shaped. Work that must not be stopped (any
// write) is never watched.
class Watch {
 public:
  virtual void watch(std::shared_ptr<db::Cancel> cancel) = 0;
  virtual void unwatch() noexcept = 0;

 protected:
  ~Watch() = default;
};

// Answers `body`: at once, or once the database has done the work of a
// tools/call. What is logged meanwhile, on this thread and on the
// database's, belongs to `span` (the request's), which must outlive the
// wait. `watch` may be null: nothing then stops a read early.
boost::asio::awaitable<Replied> answer(const AppState& state, std::string_view body,
                                       const logging::Span& span, Watch* watch);

}  // namespace mcp
