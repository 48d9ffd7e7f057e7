#pragma once

// POST /mcp in HTTP terms: each kind of reply mcp gives (mcp::answer,
// mcp/answer.hpp) with its status and content type. No socket here.

#include <string_view>

#include "mcp/handler.hpp"
#include "mcp/rpc.hpp"

namespace http {

struct EndpointReply {
  int status = 200;
  std::string_view content_type;  // empty for an empty body
  mcp::Reply body;
};

// mcp's reply in HTTP terms:
//   - a notification: 202 with an empty body;
//   - a JSON-RPC response: 200, application/json;
//   - a body that is not JSON: 400, one that is JSON but not a request: 422,
//     both with the decoder's text as text/plain.
EndpointReply reply_to(mcp::Replied&& replied);

}  // namespace http
