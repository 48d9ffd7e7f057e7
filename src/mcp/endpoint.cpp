#include "mcp/endpoint.hpp"

#include <utility>

#include "mcp/rpc.hpp"

namespace mcp {

void endpoint(const AppState& state, std::string_view body, ReplyFn reply) {
  auto request = decode_request(body);
  if (!request) {
    reply(Reply{request.error().status, "text/plain; charset=utf-8",
                std::move(request.error().message)});
    return;
  }
  handler(state, std::move(*request), std::move(reply));
}

}  // namespace mcp
