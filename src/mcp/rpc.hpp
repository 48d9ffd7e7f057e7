#pragma once

// JSON-RPC 2.0 for POST /mcp: decoding the body into `RpcRequest` and the
// response envelopes.

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"
#include "json/value.hpp"
#include "mcp/result.hpp"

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

// {"id":…,"jsonrpc":"2.0","result":…} around a result that is already
// compact JSON text.
std::string rpc(const json::Value& id, std::string_view result_json);
// {"error":{"code":…,"message":…},"id":…,"jsonrpc":"2.0"}
std::string rpc_error(const json::Value& id, int code, std::string_view message);

// The success envelope around the tool result of a tool's output, or of its
// failure: {"error": message} with the outermost message only, never its
// causes.
std::string rpc_tool_result(const json::Value& id, Result<json::Value> outcome);

// A response as it is sent: one text, or a select's in pieces. The rows'
// two texts stay in the answer that holds them, and the short texts of the
// envelope and the tool result go around them, so an answer of many
// megabytes is never copied into one string.
class Reply {
 public:
  Reply() = default;
  explicit Reply(std::string text) : frame_(std::move(text)) {}
  // The success envelope around the tool result of a select's rows.
  Reply(const json::Value& id, RowsAnswer rows);
  // The success envelope around the tool result of an insert.
  Reply(const json::Value& id, const InsertAnswer& answer);

  // The pieces in the order they are sent; those not used are empty.
  using Pieces = std::array<std::string_view, 5>;
  Pieces pieces() const noexcept;
  std::size_t size() const noexcept;
  // The pieces joined, for a caller that needs one text.
  std::string text() const;

 private:
  // The short texts one after the other: before the pretty rows, between
  // them and the compact rows, after those.
  std::string frame_;
  std::size_t before_ = 0;
  std::size_t between_ = 0;
  std::optional<RowsAnswer> rows_;
};

inline constexpr int method_not_found = -32601;
inline constexpr int invalid_params = -32602;

}  // namespace mcp
