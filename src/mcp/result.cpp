#include "mcp/result.hpp"

#include <utility>

namespace mcp {

namespace {

// About how long the escaped pretty text of `v` at `depth` runs (strings
// counted without their escapes). The compact text is never longer, so twice
// this leaves room for both and the reply is allocated once instead of
// doubling its way up.
std::size_t pretty_size(const json::Value& v, std::size_t depth) {
  if (const json::Array* a = v.if_array()) {
    std::size_t n = 2;
    for (const json::Value& e : *a) n += 2 * depth + 5 + pretty_size(e, depth + 1);
    return n + 2 * depth + 2;
  }
  if (const json::Object* o = v.if_object()) {
    std::size_t n = 2;
    for (const auto& [k, e] : *o) n += 2 * depth + 11 + k.size() + pretty_size(e, depth + 1);
    return n + 2 * depth + 2;
  }
  if (const std::string* s = v.if_string()) return s->size() + 4;
  if (const json::Number* n = v.if_number()) return n->text.size();
  return 5;
}

}  // namespace

json::Value tool_result(json::Value value, bool is_error) {
  json::Value text = json::write_pretty(value);
  json::Object item{{"text", std::move(text)}, {"type", "text"}};
  return json::Object{{"content", json::Array{std::move(item)}},
                      {"isError", is_error},
                      {"structuredContent", std::move(value)}};
}

void write_tool_result(std::string& out, const json::Value& value, bool is_error) {
  out.reserve(out.size() + 2 * pretty_size(value, 0) + 128);
  out += "{\"content\":[{\"text\":\"";
  json::write_pretty(out, value, json::PrettySink::json_string);
  out += "\",\"type\":\"text\"}],\"isError\":";
  out += is_error ? "true" : "false";
  out += ",\"structuredContent\":";
  json::write(out, value);
  out += '}';
}

}  // namespace mcp
