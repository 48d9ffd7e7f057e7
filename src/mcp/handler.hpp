#pragma once

// POST /mcp's body decided: decoded (mcp/rpc.hpp), then the JSON-RPC method
// run, up to the database work a tools/call may need. mcp::answer
// (mcp/answer.hpp) carries it to the end; the HTTP layer gives each kind of
// reply its status and content type.

#include <string>
#include <string_view>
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

// What is answered at once: a notification, a response, or a body that is
// not a request (DecodeFailure, mcp/rpc.hpp).
using Answered = std::variant<Accepted, Response, DecodeFailure>;

// Answered at once, or a "tools/call" waiting for the database (for the
// runner, whose `complete` then gives the Response).
using Outcome = std::variant<Answered, Pending>;

// The reply as it is sent: a notification accepted (an empty body), a
// JSON-RPC response, or a body that is not a request.
using Replied = std::variant<Accepted, Reply, DecodeFailure>;

// Decodes `body` and answers the request with `handler`.
Outcome begin(const AppState& state, std::string_view body);

// Answers one request. Without an id: Accepted, whatever the method. Else by
// method: "initialize", "ping", "tools/list" and every "tools/call" the
// catalog alone answers (or that fails before anything runs) give the
// Response at once; a "tools/call" that needs the database gives the Pending
// call. An unknown method, or "tools/call" without a text name, is a
// JSON-RPC error Response.
Outcome handler(const AppState& state, RpcRequest request);

}  // namespace mcp
