#pragma once

// The JSON-RPC endpoint of POST /mcp, after authentication, content-type
// check and body buffering have been done by the HTTP layer.

#include <functional>
#include <string>
#include <string_view>

#include "mcp/state.hpp"

namespace mcp {

struct Reply {
  int status = 200;
  std::string content_type;  // empty for an empty body
  std::string body;
};

using ReplyFn = std::move_only_function<void(Reply)>;

// Decodes the body as one JSON-RPC request and answers it: 400/422 with a
// plain-text body when it does not decode, 202 for a notification, else 200
// with the JSON-RPC response. `reply` is called exactly once, possibly on a
// database thread.
void endpoint(const AppState& state, std::string_view body, ReplyFn reply);

}  // namespace mcp
