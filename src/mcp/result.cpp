#include "mcp/result.hpp"

#include <utility>

namespace mcp {

json::Value tool_result(json::Value value, bool is_error) {
  json::Value text = json::write_pretty(value);
  json::Object item{{"text", std::move(text)}, {"type", "text"}};
  return json::Object{{"content", json::Array{std::move(item)}},
                      {"isError", is_error},
                      {"structuredContent", std::move(value)}};
}

void write_tool_result(std::string& out, const json::Value& value, bool is_error) {
  out += "{\"content\":[{\"text\":";
  json::write(out, json::Value(json::write_pretty(value)));  // escaped as a JSON string
  out += ",\"type\":\"text\"}],\"isError\":";
  out += is_error ? "true" : "false";
  out += ",\"structuredContent\":";
  json::write(out, value);
  out += '}';
}

}  // namespace mcp
