#include "mcp/result.hpp"

#include <string_view>
#include <utility>

namespace mcp {

namespace {

// True when `s` is written in JSON as itself between quotes.
bool plain(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '"' || c == '\\') return false;
  }
  return true;
}

// Appends JSON text as it reads inside a JSON string. JSON text holds no raw
// control characters, so only quotes and backslashes need a backslash.
void append_escaped(std::string& out, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"' && text[i] != '\\') continue;
    out.append(text.data() + run, i - run);
    out.push_back('\\');
    run = i;
  }
  out.append(text.data() + run, text.size() - run);
}

// Appends a string (a key or a value) as its JSON text would read inside a
// JSON string.
void append_escaped_string(std::string& out, const std::string& s, std::string& scratch) {
  if (plain(s)) {
    out += "\\\"";
    out += s;
    out += "\\\"";
    return;
  }
  scratch.clear();
  json::write(scratch, json::Value(s));
  append_escaped(out, scratch);
}

// Appends the pretty text of `v` (two-space indentation, as json::write_pretty
// lays it out) already escaped for the inside of a JSON string, so the text
// is neither built on its own nor scanned a second time.
void write_pretty_escaped(std::string& out, const json::Value& v, std::size_t depth, std::string& scratch) {
  auto newline = [&](std::size_t d) {
    out += "\\n";
    out.append(2 * d, ' ');
  };
  if (const json::Array* a = v.if_array(); a && !a->empty()) {
    out.push_back('[');
    bool first = true;
    for (const json::Value& e : *a) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      write_pretty_escaped(out, e, depth + 1, scratch);
    }
    newline(depth);
    out.push_back(']');
  } else if (const json::Object* o = v.if_object(); o && !o->empty()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : *o) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      append_escaped_string(out, k, scratch);
      out += ": ";
      write_pretty_escaped(out, e, depth + 1, scratch);
    }
    newline(depth);
    out.push_back('}');
  } else if (const std::string* s = v.if_string()) {
    append_escaped_string(out, *s, scratch);
  } else {
    scratch.clear();
    json::write(scratch, v);
    append_escaped(out, scratch);
  }
}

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
  std::string scratch;
  write_pretty_escaped(out, value, 0, scratch);
  out += "\",\"type\":\"text\"}],\"isError\":";
  out += is_error ? "true" : "false";
  out += ",\"structuredContent\":";
  json::write(out, value);
  out += '}';
}

}  // namespace mcp
