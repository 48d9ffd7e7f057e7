// The JSON reader and writers: whatever the input, the reader answers a value
// or an error with a position inside the text; every value it answers writes
// back (compact and indented) to text that reads as the same value; it
// accepts exactly what Boost.JSON accepts with the same options.

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "json/value.hpp"

namespace {

std::size_t count_lines(std::string_view text) {
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  return lines;
}

void check_numbers(const json::Value& v) {
  if (const json::Number* n = v.if_number()) {
    const auto i = json::as_int64(*n);
    const auto u = json::as_uint64(*n);
    const auto d = json::as_double(*n);
    if (i && *i >= 0 && !n->text.starts_with('-'))
      fuzz::check(u && *u == static_cast<std::uint64_t>(*i), "int64 without uint64", n->text);
    if (i || u) fuzz::check(d.has_value(), "integer without double", n->text);
    // the writer's text for a double reads back as that double
    if (d) {
      const json::Value again = json::Value::from_double(*d);
      const auto back = json::as_double(*again.if_number());
      fuzz::check(back && *back == *d, "from_double does not read back", n->text);
    }
    return;
  }
  if (const json::Array* a = v.if_array()) {
    for (const auto& item : *a) check_numbers(item);
  } else if (const json::Object* o = v.if_object()) {
    for (const auto& [key, item] : *o) check_numbers(item);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // first byte: nesting limit (1..64) and whether duplicates are reported
  const std::size_t depth = 1 + (data[0] & 0x3f);
  const bool report_duplicates = (data[0] & 0x40) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<std::pair<std::string, json::Position>> duplicates;
  json::TopLevelLayout layout;
  json::ParseOptions options;
  options.max_depth = depth;
  if (report_duplicates) options.top_level_duplicates = &duplicates;
  // the layout is asked for on the other half of the inputs
  if (!report_duplicates) options.top_level_layout = &layout;
  auto parsed = json::parse(text, options);

  boost::json::parse_options bo;
  bo.max_depth = depth;
  boost::json::error_code ec;
  boost::json::monotonic_resource mr;
  (void)boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, &mr, bo);
  if (parsed.has_value() != !ec) {
    fuzz::broken(parsed ? "accepted what Boost.JSON refuses" : "refused what Boost.JSON accepts",
                 parsed ? ec.message() : parsed.error().message());
  }

  if (!parsed) {
    const json::ParseError& e = parsed.error();
    fuzz::check(!e.description.empty(), "error without description");
    fuzz::check(e.position.line >= 1 && e.position.line <= count_lines(text),
                "error line outside the text", e.message());
    fuzz::check(e.position.column <= text.size() + 1, "error column outside the text", e.message());
    fuzz::check(e.message().ends_with(" column " + std::to_string(e.position.column)),
                "message layout", e.message());
    return 0;
  }

  for (const auto& [key, where] : duplicates) {
    fuzz::check(where.line >= 1 && where.line <= count_lines(text),
                "duplicate key line outside the text", key);
    fuzz::check(parsed->find(key) != nullptr, "reported duplicate is not a member", key);
  }

  if (options.top_level_layout != nullptr) {
    // every span is a slice of the text that reads as the value it stands for
    auto reads_as = [&](json::Span span, const json::Value& expected) {
      if (span.begin > span.end || span.end > text.size()) return false;
      json::ParseOptions slice_options;
      slice_options.max_depth = depth;
      auto slice = json::parse(text.substr(span.begin, span.end - span.begin), slice_options);
      return slice && *slice == expected;
    };
    fuzz::check(reads_as(layout.value, *parsed), "top-level span is not the value");
    if (const json::Array* items = parsed->if_array()) {
      fuzz::check(layout.members.size() == items->size(), "element count differs");
      for (std::size_t i = 0; i < items->size() && i < layout.members.size(); ++i)
        fuzz::check(reads_as(layout.members[i].value, (*items)[i]),
                    "element span is not the element");
    } else if (const json::Object* members = parsed->if_object()) {
      // the last member of each name is the one kept
      for (const auto& member : layout.members) {
        const json::Value* kept = parsed->find(member.key);
        fuzz::check(kept != nullptr, "member span names no member", member.key);
      }
      if (!layout.members.empty()) {
        const auto& last = layout.members.back();
        fuzz::check(reads_as(last.value, *parsed->find(last.key)), "member span is not the member",
                    last.key);
      }
      fuzz::check(layout.members.size() >= members->size(), "members missing from the layout");
    }
  }

  const std::string compact = json::write(*parsed);
  json::ParseOptions deep;
  deep.max_depth = depth;
  auto again = json::parse(compact, deep);
  fuzz::check(again.has_value(), "compact text does not read back",
              again ? "" : again.error().message());
  fuzz::check(*again == *parsed, "compact text reads back as another value", compact);
  fuzz::check(json::write(*again) == compact, "writing is not stable", compact);

  // the indented text, escaped for a JSON string: read as that string, then
  // as JSON
  std::string quoted = "\"";
  json::write_pretty_escaped(quoted, *parsed);
  quoted += '"';
  auto as_string = json::parse(quoted);
  fuzz::check(as_string && as_string->is_string(), "indented text is not a JSON string's inside",
              quoted);
  const std::string& pretty = *as_string->if_string();
  auto pretty_again = json::parse(pretty, deep);
  fuzz::check(pretty_again.has_value(), "indented text does not read back",
              pretty_again ? "" : pretty_again.error().message());
  fuzz::check(*pretty_again == *parsed, "indented text reads back as another value", pretty);

  check_numbers(*parsed);
  return 0;
}
