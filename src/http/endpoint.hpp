#pragma once

// POST /mcp in HTTP terms: the body decoded and answered by mcp, and each of
// its outcomes given a status and a content type. No socket here: the
// session loop (http/session.hpp) runs the database work that a tools/call
// may wait for in between.

#include <string>
#include <string_view>

#include "log/log.hpp"
#include "mcp/handler.hpp"
#include "mcp/rpc.hpp"
#include "mcp/state.hpp"

namespace http {

struct EndpointReply {
  int status = 200;
  std::string_view content_type;  // empty for an empty body
  mcp::Reply body;
};

// The body answered by mcp (mcp::answer): at once, or a tools/call that must
// first wait for the database. Events logged meanwhile on this thread belong
// to `span`, the request's.
mcp::Outcome answer_endpoint(const mcp::AppState& state, std::string_view body,
                             const logging::Span& span);

// An answer known at once, in HTTP terms:
//   - a notification: 202 with an empty body;
//   - a JSON-RPC response: 200, application/json;
//   - a body that is not JSON: 400, one that is JSON but not a request: 422,
//     both with the decoder's text as text/plain.
EndpointReply reply_to(mcp::Answered&& answered);

// 200 with a JSON-RPC response.
EndpointReply json_reply(mcp::Reply body);

}  // namespace http
