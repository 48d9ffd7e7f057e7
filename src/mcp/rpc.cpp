#include "mcp/rpc.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mcp/result.hpp"
#include "mcp/tool_list.hpp"
#include "quarrow/version.hpp"

namespace mcp {

namespace {

constexpr std::string_view default_protocol_version = "2025-06-18";
constexpr std::string_view json_type = "application/json";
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
            if (json::as_int64(n) || json::as_uint64(n)) return "integer `" + n.text + "`";
            return "floating point `" + n.text + "`";
          },
          [&](const std::string&) -> std::string { return "string " + json::write(v); },
          [](const json::Array&) -> std::string { return "sequence"; },
          [](const json::Object&) -> std::string { return "map"; },
      },
      v.storage());
}

std::unexpected<DecodeError> not_json(std::string description) {
  return std::unexpected(
      DecodeError{400, "Failed to parse the request body as JSON: " + std::move(description)});
}

std::unexpected<DecodeError> not_request(std::string description) {
  return std::unexpected(DecodeError{
      422, "Failed to deserialize the JSON body into the target type: " + std::move(description)});
}

std::optional<json::Value> present(json::Value v) {
  if (v.is_null()) return std::nullopt;
  return std::optional<json::Value>(std::move(v));
}

std::expected<RpcRequest, DecodeError> from_object(
    std::string_view body, json::Object& members,
    const std::vector<std::pair<std::string, json::Position>>& duplicates) {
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

std::expected<RpcRequest, DecodeError> from_array(std::string_view body, json::Array& items) {
  if (items.size() < 2) {
    return not_request("invalid length " + std::to_string(items.size()) +
                       ", expected an array [id, method] or [id, method, params]" +
                       at_offset(body, layout_of(body).value.end));
  }
  if (!items[1].is_string()) {
    return not_request("[1]: invalid type: " + describe(items[1]) + ", expected a string" +
                       at_offset(body, layout_of(body).members[1].value.end));
  }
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

void write_envelope_head(std::string& out, const json::Value& id) {
  out += "{\"id\":";
  json::write(out, id);
  out += ",\"jsonrpc\":\"2.0\",\"result\":";
}

Reply json_reply(std::string body) { return Reply{200, std::string(json_type), std::move(body)}; }

// The "initialize" result, written straight after the envelope head.
void write_initialize_result(std::string& out, const json::Value& params) {
  out += "{\"capabilities\":{\"tools\":{\"listChanged\":false}},\"protocolVersion\":";
  const json::Value* version = params.find("protocolVersion");
  if (version != nullptr && version->is_string()) {
    json::write(out, *version);  // any text, echoed unchanged
  } else {
    out += '"';
    out += default_protocol_version;
    out += '"';
  }
  out += ",\"serverInfo\":{\"name\":\"quarrow\",\"version\":\"";
  out += quarrow::version;  // digits and dots: nothing to escape
  out += "\"}}";
}

void call(const AppState& state, json::Value id, json::Value& params, ReplyFn reply) {
  const json::Value* name = params.find("name");
  if (name == nullptr || !name->is_string()) {
    reply(json_reply(rpc_error(id, invalid_params, "tools/call requires params.name")));
    return;
  }
  json::Value arguments = json::Object{};
  if (auto* members = params.if_object(); members != nullptr) {
    if (auto it = members->find("arguments"); it != members->end())
      arguments = std::move(it->second);
  }
  call_tool(
      state, *name->if_string(), std::move(arguments),
      [id = std::move(id), reply = std::move(reply)](Result<json::Value> outcome) mutable {
        std::string out;
        write_envelope_head(out, id);
        if (outcome) {
          write_tool_result(out, *outcome, false);
        } else {
          // the client gets the outermost message only, never its causes
          write_tool_result(out, json::Object{{"error", std::move(outcome.error().message)}}, true);
        }
        out += '}';
        reply(json_reply(std::move(out)));
      });
}

}  // namespace

std::expected<RpcRequest, DecodeError> decode_request(std::string_view body) {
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
  out.reserve(result_json.size() + 40);
  write_envelope_head(out, id);
  out += result_json;
  out += '}';
  return out;
}

std::string rpc(const json::Value& id, const json::Value& result) {
  std::string out;
  write_envelope_head(out, id);
  json::write(out, result);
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

void handler(const AppState& state, RpcRequest request, ReplyFn reply) {
  // A notification is acknowledged before its method is even looked at.
  if (!request.id) {
    reply(Reply{202, {}, {}});
    return;
  }
  const json::Value& id = *request.id;
  const std::string& method = request.method;
  if (method == "ping") {
    reply(json_reply(rpc(id, std::string_view("{}"))));
  } else if (method == "tools/list") {
    reply(json_reply(rpc(id, tools_list_json())));
  } else if (method == "initialize") {
    std::string out;
    out.reserve(160);
    write_envelope_head(out, id);
    write_initialize_result(out, request.params);
    out += '}';
    reply(json_reply(std::move(out)));
  } else if (method == "tools/call") {
    call(state, std::move(*request.id), request.params, std::move(reply));
  } else {
    reply(json_reply(rpc_error(id, method_not_found, "method not found: " + method)));
  }
}

}  // namespace mcp
