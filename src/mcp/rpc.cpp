/*
 * Turns a request body into an `RpcRequest` and builds the JSON text of the replies. Decoding
 * parses the body once and reads it by member name or by position; only error paths that must
 * place a fault parse it again for the layout. The success envelopes share one head that leaves
 * the object open, so whatever writes it must append the result and then the closing brace. A
 * select's `Reply` keeps its rows where they are and cuts the short texts around them out of one
 * string by two stored lengths.
 */
#include "mcp/rpc.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mcp/result.hpp"

namespace mcp {

namespace {

// Both parses of a body must use this same limit: the second discards its result and counts on
// succeeding wherever the first did.
constexpr std::size_t max_nesting = 128;

std::string at(json::Position pos) { return " at " + json::to_string(pos); }

// Where the top-level value and its members lie. Only needed for an error
// text, so the body is parsed a second time, with the layout asked for, only
// on that path; it is known to parse.
json::TopLevelLayout layout_of(std::string_view body) {
  json::TopLevelLayout layout;
  json::ParseOptions options;
  options.max_depth = max_nesting;
  options.top_level_layout = &layout;
  (void)json::parse(body, options);
  return layout;
}

// " at line L column C" of the byte before `offset`.
std::string at_offset(std::string_view body, std::size_t offset) {
  return at(json::position_at(body, offset));
}

std::string describe(const json::Value& v) {
  return std::visit(
      overloaded{
          [](std::nullptr_t) -> std::string { return "null"; },
          [](bool b) -> std::string { return b ? "boolean `true`" : "boolean `false`"; },
          [](const json::Number& n) -> std::string {
            // A whole number that fits neither 64-bit type, such as 18446744073709551616, is
            // therefore described as floating point.
            if (json::as_int64(n) || json::as_uint64(n)) return "integer `" + n.text + "`";
            return "floating point `" + n.text + "`";
          },
          [&](const std::string&) -> std::string { return "string " + json::write(v); },
          [](const json::Array&) -> std::string { return "sequence"; },
          [](const json::Object&) -> std::string { return "map"; },
      },
      v.storage());
}

std::unexpected<DecodeFailure> not_json(std::string description) {
  return std::unexpected(
      DecodeFailure{DecodeFailure::Kind::NotJson,
                    "Failed to parse the request body as JSON: " + std::move(description)});
}

std::unexpected<DecodeFailure> not_request(std::string description) {
  return std::unexpected(DecodeFailure{
      DecodeFailure::Kind::NotRequest,
      "Failed to deserialize the JSON body into the target type: " + std::move(description)});
}

// Makes an explicit null id equal to a missing one, so a request with `"id":null` is handled as a
// notification.
std::optional<json::Value> present(json::Value v) {
  if (v.is_null()) return std::nullopt;
  return std::optional<json::Value>(std::move(v));
}

std::expected<RpcRequest, DecodeFailure> from_object(
    std::string_view body, json::Object& members,
    const std::vector<std::pair<std::string, json::Position>>& duplicates) {
  // Repeats are refused before any member is read, so no request is built from an ambiguous id,
  // method or params. Repeats of other names pass, as those members are ignored anyway.
  for (const auto& [key, pos] : duplicates) {
    if (key == "id" || key == "method" || key == "params")
      return not_request("duplicate field `" + key + "`" + at(pos));
  }

  RpcRequest request;
  auto method = members.find("method");
  if (method == members.end())
    return not_request("missing field `method`" + at_offset(body, layout_of(body).value.end));
  if (auto* text = std::get_if<std::string>(&method->second.storage()); text != nullptr) {
    request.method = std::move(*text);
  } else {
    // The parsed value carries no positions, so the member is looked up again in the layout.
    // Repeated names were refused above, so at most one entry matches.
    std::size_t where = 0;
    for (const auto& member : layout_of(body).members)
      if (member.key == "method") where = member.value.end;
    return not_request("method: invalid type: " + describe(method->second) + ", expected a string" +
                       at_offset(body, where));
  }
  if (auto id = members.find("id"); id != members.end())
    request.id = present(std::move(id->second));
  if (auto params = members.find("params"); params != members.end())
    request.params = std::move(params->second);
  return request;
}

std::expected<RpcRequest, DecodeFailure> from_array(std::string_view body, json::Array& items) {
  // This check must come first: the code below reads `items[1]` without testing that it exists.
  if (items.size() < 2) {
    return not_request("invalid length " + std::to_string(items.size()) +
                       ", expected an array [id, method] or [id, method, params]" +
                       at_offset(body, layout_of(body).value.end));
  }
  if (!items[1].is_string()) {
    return not_request("[1]: invalid type: " + describe(items[1]) + ", expected a string" +
                       at_offset(body, layout_of(body).members[1].value.end));
  }
  // Reported as NotJson, unlike the other shape errors. The 1 is added because `at_offset` names
  // the byte before its offset: in `[1,"a",2,3]` the fourth element begins at offset 9, so 10 is
  // passed and the position is that of the 3.
  if (items.size() > 3) {
    // the position of the first element too many
    return not_json("trailing elements after [id, method, params]" +
                    at_offset(body, layout_of(body).members[3].value.begin + 1));
  }
  RpcRequest request;
  request.id = present(std::move(items[0]));
  request.method = std::move(std::get<std::string>(items[1].storage()));
  if (items.size() == 3) request.params = std::move(items[2]);
  return request;
}

constexpr std::string_view envelope_id = "{\"id\":";
constexpr std::string_view envelope_result = ",\"jsonrpc\":\"2.0\",\"result\":";
constexpr std::string_view envelope_tail = "}";

// For id 7 this appends `{"id":7,"jsonrpc":"2.0","result":`, with the value still to come.
void write_envelope_head(std::string& out, const json::Value& id) {
  out += envelope_id;
  json::write(out, id);
  out += envelope_result;
}

}  // namespace

std::expected<RpcRequest, DecodeFailure> decode_request(std::string_view body) {
  std::vector<std::pair<std::string, json::Position>> duplicates;
  json::ParseOptions options;
  options.max_depth = max_nesting;
  options.top_level_duplicates = &duplicates;
  auto parsed = json::parse(body, options);
  if (!parsed) return not_json(parsed.error().message());

  if (auto* members = parsed->if_object(); members != nullptr)
    return from_object(body, *members, duplicates);
  if (auto* items = parsed->if_array(); items != nullptr) return from_array(body, *items);

  return not_request("invalid type: " + describe(*parsed) + ", expected struct RpcRequest" +
                     at_offset(body, layout_of(body).value.end));
}

std::string rpc(const json::Value& id, std::string_view result_json) {
  std::string out;
  // The fixed envelope text takes 33 bytes, which leaves 7 for the id; a longer id only makes the
  // string grow.
  out.reserve(result_json.size() + 40);
  write_envelope_head(out, id);
  out += result_json;
  out += '}';
  return out;
}

std::string rpc_error(const json::Value& id, int code, std::string_view message) {
  std::string out = "{\"error\":{\"code\":";
  out += std::to_string(code);
  out += ",\"message\":";
  json::write(out, json::Value(message));
  out += "},\"id\":";
  json::write(out, id);
  out += ",\"jsonrpc\":\"2.0\"}";
  return out;
}

// A failed tool is still a JSON-RPC success: the failure shows as `isError` true inside the
// result, not as an `error` member as in `rpc_error`.
std::string rpc_tool_result(const json::Value& id, Result<json::Value> outcome) {
  std::string out;
  write_envelope_head(out, id);
  if (outcome) {
    write_tool_result(out, *outcome, false);
  } else {
    write_tool_result(out, json::Object{{"error", std::move(outcome.error().message)}}, true);
  }
  out += '}';
  return out;
}

// The parameter is moved from first, so the body must use `rows_`. The rows must be complete by
// now, because their count is written into the frame on both sides of the pretty text.
Reply::Reply(const json::Value& id, RowsAnswer rows) : rows_(std::move(rows)) {
  frame_.reserve(256);  // the short texts, and an id of any usual length: one allocation
  write_envelope_head(frame_, id);
  rows_->write_before(frame_);
  before_ = frame_.size();
  rows_->write_between(frame_);
  between_ = frame_.size() - before_;
  RowsAnswer::write_after(frame_);
  frame_ += envelope_tail;
}

// `rows_` stays unset, so `pieces` gives the whole text as one piece and `answer` need not outlive
// this call.
Reply::Reply(const json::Value& id, const InsertAnswer& answer) {
  write_envelope_head(frame_, id);
  answer.write_tool_result(frame_);
  frame_ += envelope_tail;
}

// With `before_` 90 and `between_` 120, the frame is cut into bytes 0 to 89, 90 to 209, and the
// rest from 210. The views point into this object, so they must not be used after it is changed,
// moved or destroyed.
Reply::Pieces Reply::pieces() const noexcept {
  const std::string_view frame = frame_;
  if (!rows_) return {frame};
  return {frame.substr(0, before_), rows_->pretty_rows(), frame.substr(before_, between_),
          rows_->compact_rows(), frame.substr(before_ + between_)};
}

std::size_t Reply::size() const noexcept {
  std::size_t n = 0;
  for (std::string_view piece : pieces()) n += piece.size();
  return n;
}

std::string Reply::text() const {
  std::string out;
  out.reserve(size());
  for (std::string_view piece : pieces()) out += piece;
  return out;
}

}  // namespace mcp
