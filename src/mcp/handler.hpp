#pragma once

// The JSON-RPC methods of POST /mcp, once the HTTP layer has decoded the body
// (mcp/rpc.hpp). The answer is a typed outcome; the HTTP layer gives each
// its status and content type.

#include <string>
#include <variant>

#include "mcp/rpc.hpp"
#include "mcp/runner.hpp"
#include "mcp/state.hpp"

namespace mcp {

// A request without an id (a notification): nothing was done and nothing is
// answered but that it arrived.
struct Accepted {};

// A JSON-RPC response, success or error, as compact JSON text.
struct Response {
  std::string body;
};

using Outcome = std::variant<Accepted, Response, Pending>;

// Answers one request. Without an id: Accepted, whatever the method. Else by
// method: "initialize", "ping", "tools/list" and every "tools/call" the
// catalog alone answers (or that fails before anything runs) give the
// Response at once; a "tools/call" that needs the database gives the Pending
// call, for the runner. An unknown method, or "tools/call" without a text
// name, is a JSON-RPC error Response.
Outcome handler(const AppState& state, RpcRequest request);

}  // namespace mcp
