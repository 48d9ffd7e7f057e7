#pragma once

// JSON-RPC 2.0 for POST /mcp: decoding the body into `RpcRequest` and the
// response envelopes.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json/rows_writer.hpp"
#include "json/value.hpp"

namespace mcp {

struct RpcRequest {
  std::optional<json::Value> id;  // empty when the member is missing or null
  std::string method;
  json::Value params;  // null when missing
};

// Why a body is not a request, with the text that says so.
struct DecodeFailure {
  enum class Kind {
    NotJson,     // not one JSON value (or an array of more than three elements)
    NotRequest,  // JSON, but not a request
  };
  Kind kind = Kind::NotJson;
  std::string message;
};

// Parses the body (nesting limited to 128 levels) and decodes it. An object
// is read by member name ("id", "method", "params"; other members ignored, a
// repeated one refused); an array by position: [id, method] or
// [id, method, params].
std::expected<RpcRequest, DecodeFailure> decode_request(std::string_view body);

// {"id":…,"jsonrpc":"2.0","result":…}
std::string rpc(const json::Value& id, const json::Value& result);
// The same envelope around a result that is already compact JSON text.
std::string rpc(const json::Value& id, std::string_view result_json);
// {"error":{"code":…,"message":…},"id":…,"jsonrpc":"2.0"}
std::string rpc_error(const json::Value& id, int code, std::string_view message);

// The success envelope around the tool result of a tool's output, or of its
// failure: {"error": message} with the outermost message only, never its
// causes.
std::string rpc_tool_result(const json::Value& id, Result<json::Value> outcome);

// The success envelope around the tool result of a select's rows, sized once
// to the byte.
std::string rpc_rows_result(const json::Value& id, const json::RowsWriter& rows);

inline constexpr int method_not_found = -32601;
inline constexpr int invalid_params = -32602;

}  // namespace mcp
