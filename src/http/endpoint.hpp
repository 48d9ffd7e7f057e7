#pragma once

// POST /mcp in HTTP terms: the body decoded and answered by mcp, and each of
// its outcomes given a status and a content type. No socket here: the
// session loop (http/session.hpp) runs the database work that a tools/call
// may wait for in between.

#include <string>
#include <string_view>
#include <variant>

#include "log/log.hpp"
#include "mcp/runner.hpp"
#include "mcp/state.hpp"

namespace http {

struct EndpointReply {
  int status = 200;
  std::string_view content_type;  // empty for an empty body
  std::string body;
};

// What POST /mcp answers now, or the tools/call that must first wait for the
// database:
//   - a body that is not JSON: 400, one that is JSON but not a request: 422,
//     both with the decoder's text as text/plain;
//   - a notification: 202 with an empty body;
//   - any other request: 200 with the JSON-RPC response, unless it is a
//     tools/call that needs the database (mcp::Pending).
// Events logged meanwhile on this thread belong to `span`, the request's.
using EndpointStep = std::variant<EndpointReply, mcp::Pending>;
EndpointStep answer_endpoint(const mcp::AppState& state, std::string_view body,
                             const logging::Span& span);

// 200 with a JSON-RPC response.
EndpointReply json_reply(std::string body);

}  // namespace http
