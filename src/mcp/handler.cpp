#include "mcp/handler.hpp"

#include <string_view>
#include <utility>

#include "mcp/tool_list.hpp"
#include "quarrow/version.hpp"

namespace mcp {

namespace {

constexpr std::string_view default_protocol_version = "2025-06-18";

// The "initialize" result: the client's protocol version when it sends one
// as text (echoed unchanged), else ours.
std::string initialize_result(const json::Value& params) {
  std::string out;
  out.reserve(128);
  out += "{\"capabilities\":{\"tools\":{\"listChanged\":false}},\"protocolVersion\":";
  const json::Value* version = params.find("protocolVersion");
  if (version != nullptr && version->is_string()) {
    json::write(out, *version);
  } else {
    out += '"';
    out += default_protocol_version;
    out += '"';
  }
  out += ",\"serverInfo\":{\"name\":\"quarrow\",\"version\":\"";
  out += quarrow::version;  // digits and dots: nothing to escape
  out += "\"}}";
  return out;
}

Outcome call(const AppState& state, json::Value id, json::Value& params) {
  const json::Value* name = params.find("name");
  if (name == nullptr || !name->is_string()) {
    return Answered(Response{rpc_error(id, invalid_params, "tools/call requires params.name")});
  }
  json::Value arguments = json::Object{};
  if (auto* members = params.if_object(); members != nullptr) {
    if (auto it = members->find("arguments"); it != members->end())
      arguments = std::move(it->second);
  }
  Result<Plan> plan = call_tool(state, *name->if_string(), arguments);
  if (!plan) return Answered(Response{rpc_tool_result(id, fail(std::move(plan.error())))});
  if (Answer* answer = std::get_if<Answer>(&*plan)) {
    return Answered(Response{rpc_tool_result(id, std::move(answer->output))});
  }
  return Outcome(std::in_place_type<Pending>,
                 Pending{std::move(id), std::move(std::get<Work>(*plan)), Result<Returned>()});
}

}  // namespace

Outcome begin(const AppState& state, std::string_view body) {
  auto request = decode_request(body);
  if (!request) return Answered(std::move(request.error()));
  return handler(state, std::move(*request));
}

Outcome handler(const AppState& state, RpcRequest request) {
  // A notification is acknowledged before its method is even looked at.
  if (!request.id) return Answered(Accepted{});
  const json::Value& id = *request.id;
  const std::string& method = request.method;
  if (method == "ping") return Answered(Response{rpc(id, std::string_view("{}"))});
  if (method == "tools/list") return Answered(Response{rpc(id, tools_list_json())});
  if (method == "initialize") {
    return Answered(Response{rpc(id, std::string_view(initialize_result(request.params)))});
  }
  if (method == "tools/call") return call(state, std::move(*request.id), request.params);
  return Answered(Response{rpc_error(id, method_not_found, "method not found: " + method)});
}

}  // namespace mcp
