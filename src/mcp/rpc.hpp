#pragma once

// JSON-RPC 2.0 for POST /mcp: decoding the body into `RpcRequest`, the
// response envelopes and the method handler.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "mcp/endpoint.hpp"
#include "mcp/state.hpp"

namespace mcp {

struct RpcRequest {
  std::optional<json::Value> id;  // empty when the member is missing or null
  std::string method;
  json::Value params;  // null when missing
};

// Why a body is not a request: the HTTP status (400 when it is not JSON,
// 422 when it is JSON but not a request) and the plain-text body.
struct DecodeError {
  int status = 400;
  std::string message;
};

// Parses the body (nesting limited to 128 levels) and decodes it. An object
// is read by member name ("id", "method", "params"; other members ignored, a
// repeated one refused); an array by position: [id, method] or
// [id, method, params].
std::expected<RpcRequest, DecodeError> decode_request(std::string_view body);

// {"id":…,"jsonrpc":"2.0","result":…}
std::string rpc(const json::Value& id, const json::Value& result);
// The same envelope around a result that is already compact JSON text.
std::string rpc(const json::Value& id, std::string_view result_json);
// {"error":{"code":…,"message":…},"id":…,"jsonrpc":"2.0"}
std::string rpc_error(const json::Value& id, int code, std::string_view message);

inline constexpr int method_not_found = -32601;
inline constexpr int invalid_params = -32602;

// Answers one decoded request: 202 without a body when it has no id, else 200
// with a JSON-RPC response. `reply` is called exactly once, possibly on a
// database thread (for "tools/call").
void handler(const AppState& state, RpcRequest request, ReplyFn reply);

}  // namespace mcp
