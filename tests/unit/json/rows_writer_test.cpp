#include "json/rows_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace {

// The texts the answer {"count":…,"rows":[…]} has when it is built as a tree
// and written: what the writer must give byte for byte.
struct Texts {
  std::string compact;
  std::string pretty_escaped;
};

Texts from_tree(const std::vector<json::Object>& rows) {
  json::Array array(rows.begin(), rows.end());
  json::Object answer;
  answer.emplace("count", json::Value(std::uint64_t{rows.size()}));
  answer.emplace("rows", std::move(array));
  Texts t;
  json::write(t.compact, answer);
  json::write_pretty(t.pretty_escaped, answer, json::PrettySink::json_string);
  return t;
}

// Each member written the way a backend writes a value of its kind: scalars
// through their own calls, anything else whole.
void write_value(json::RowsWriter& w, const json::Value& v) {
  if (v.is_null()) {
    w.null();
  } else if (const bool* b = v.if_bool()) {
    w.boolean(*b);
  } else if (const json::Number* n = v.if_number()) {
    w.number(n->text);
  } else if (const std::string* s = v.if_string()) {
    w.string(*s);
  } else {
    w.value(v);
  }
}

Texts from_writer(const std::vector<json::Object>& rows) {
  json::RowsWriter w;
  for (const json::Object& row : rows) {
    w.begin_row();
    for (const auto& [name, value] : row) {
      w.member(json::RowsWriter::key(name));
      write_value(w, value);
    }
    w.end_row();
    w.reserve_like_first(rows.size());
  }
  Texts t;
  w.write_compact(t.compact);
  w.write_pretty_escaped(t.pretty_escaped);
  EXPECT_EQ(w.compact_size(), t.compact.size());
  EXPECT_EQ(w.pretty_escaped_size(), t.pretty_escaped.size());
  return t;
}

json::Object parsed_object(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return *v->if_object();
}

TEST(RowsWriter, WritesTheBytesOfTheTreeAnswer) {
  const struct {
    const char* name;
    std::vector<std::string> rows;  // each a JSON object
  } cases[] = {
      {"no rows", {}},
      {"a row without members", {R"({})", R"({})"}},
      {"scalars", {R"({"a":1,"b":-2.50e+3,"c":true,"d":false,"e":null,"f":"x"})"}},
      {"strings that need escapes",
       {R"({"q":"say \"hi\"","s":"back\\slash","c":"\u0001\t\n\r\b\f","u":"é😀"})"}},
      {"keys that need escapes", {R"({"a \"b\"":1,"back\\slash":2,"tab\t":3})"}},
      {"nested values indented under their member",
       {R"({"arr":[1,[2,3],{"k":"v\"w"}],"obj":{"z":{"y":[]},"a":{}},"empty":[]})"}},
      {"many rows",
       {R"({"id":1,"name":"one"})", R"({"id":2,"name":"two"})", R"({"id":3,"name":null})"}},
      {"a count of two digits", std::vector<std::string>(10, R"({"id":1})")},
  };
  for (const auto& c : cases) {
    std::vector<json::Object> rows;
    for (const std::string& r : c.rows) rows.push_back(parsed_object(r));
    const Texts want = from_tree(rows);
    const Texts got = from_writer(rows);
    EXPECT_EQ(got.compact, want.compact) << c.name;
    EXPECT_EQ(got.pretty_escaped, want.pretty_escaped) << c.name;
  }
}

TEST(RowsWriter, IntegersAsTheirDecimalText) {
  for (std::int64_t n :
       {std::int64_t{0}, std::int64_t{7}, std::int64_t{-7},
        std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    json::RowsWriter w;
    w.begin_row();
    w.member(json::RowsWriter::key("n"));
    w.integer(n);
    w.end_row();
    std::string out;
    w.write_compact(out);
    EXPECT_EQ(out, "{\"count\":1,\"rows\":[{\"n\":" + std::to_string(n) + "}]}");
  }
}

}  // namespace
