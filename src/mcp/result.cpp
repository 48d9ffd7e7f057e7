#include "mcp/result.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>

#include "text/number.hpp"

namespace mcp {

namespace {

// The text of a tool result around its two forms of the output.
constexpr std::string_view result_head = "{\"content\":[{\"text\":\"";
constexpr std::string_view result_middle_ok =
    "\",\"type\":\"text\"}],\"isError\":false,\"structuredContent\":";
constexpr std::string_view result_tail = "}";

// Beyond this the estimate is not trusted with a single allocation; the text
// grows as it is written instead.
constexpr std::size_t max_reserved = std::size_t{1} << 22;

// About how long the escaped pretty text of `v` at `depth` runs (strings
// counted without their escapes), at most `max_reserved`. Each array is
// judged by its first element times its length: the rows of one answer are
// alike, and walking every one of them only to size the buffer would cost
// about as much as writing them.
std::size_t pretty_estimate(const json::Value& v, std::size_t depth) {
  if (const json::Array* a = v.if_array()) {
    if (a->empty()) return 2;
    const std::size_t each = 2 * depth + 5 + pretty_estimate(a->front(), depth + 1);
    if (each > max_reserved / a->size()) return max_reserved;
    return std::min(max_reserved, 2 * depth + 4 + each * a->size());
  }
  if (const json::Object* o = v.if_object()) {
    std::size_t n = 2 * depth + 4;
    for (const auto& [k, e] : *o) {
      n += 2 * depth + 11 + k.size() + pretty_estimate(e, depth + 1);
      if (n >= max_reserved) return max_reserved;
    }
    return n;
  }
  if (const std::string* s = v.if_string()) return std::min(max_reserved, s->size() + 4);
  if (const json::Number* n = v.if_number()) return std::min(max_reserved, n->text.size());
  return 5;
}

}  // namespace

void AnswerRows::columns(const std::vector<std::string_view>& names) {
  keys_.clear();
  keys_.reserve(names.size());
  for (std::string_view name : names) keys_.push_back(rows_.key(name));
}

void RowsAnswer::write_before(std::string& out) const {
  out += result_head;
  out += "{\\n  \\\"count\\\": ";
  text::append_number(out, rows_.count());
  out += ",\\n  \\\"rows\\\": [";
}

void RowsAnswer::write_between(std::string& out) const {
  rows_.close_pretty(out);
  out += "\\n}";
  out += result_middle_ok;
  out += "{\"count\":";
  text::append_number(out, rows_.count());
  out += ",\"rows\":[";
}

void RowsAnswer::write_after(std::string& out) { out += "]}}"; }

void InsertAnswer::given_rows(const std::vector<json::Value>& rows) {
  std::string text;
  for (const json::Value& row : rows) {
    text.clear();
    json::write(text, row);
    rows_.element_document(text);
  }
}

void InsertAnswer::write_tool_result(std::string& out) const {
  const std::string_view pretty = rows_.pretty_rows();
  const std::string_view compact = rows_.compact_rows();
  out.reserve(out.size() + pretty.size() + compact.size() + 256);
  out += result_head;
  out += "{";
  if (counts_.last_insert_id) {
    out += "\\n  \\\"last_insert_id\\\": ";
    text::append_number(out, *counts_.last_insert_id);
    out += ',';
  }
  if (has_rows()) {
    out += "\\n  \\\"rows\\\": [";
    out += pretty;
    rows_.close_pretty(out);
    out += ',';
  }
  out += "\\n  \\\"rows_affected\\\": ";
  text::append_number(out, counts_.rows_affected);
  out += "\\n}";
  out += result_middle_ok;
  out += '{';
  if (counts_.last_insert_id) {
    out += "\"last_insert_id\":";
    text::append_number(out, *counts_.last_insert_id);
    out += ',';
  }
  if (has_rows()) {
    out += "\"rows\":[";
    out += compact;
    out += "],";
  }
  out += "\"rows_affected\":";
  text::append_number(out, counts_.rows_affected);
  out += '}';
  out += result_tail;
}

void write_tool_result(std::string& out, const json::Value& value, bool is_error) {
  // The compact text is never longer than the escaped pretty text, so twice
  // the estimate leaves room for both.
  out.reserve(out.size() + 2 * pretty_estimate(value, 0) + 128);
  out += "{\"content\":[{\"text\":\"";
  const std::size_t pretty_begin = out.size();
  json::write_pretty_escaped(out, value);
  const std::size_t pretty_length = out.size() - pretty_begin;
  out += "\",\"type\":\"text\"}],\"isError\":";
  out += is_error ? "true" : "false";
  out += ",\"structuredContent\":";
  // where the estimate fell short, one allocation for the rest
  out.reserve(out.size() + pretty_length + 2);
  json::write(out, value);
  out += '}';
}

}  // namespace mcp
