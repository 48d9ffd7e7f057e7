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

// A JSON document already in the writer's form is copied as it is; any other
// text is refused without a byte written, and then goes the parser's way (or,
// not being JSON, is a string). Either way the texts are the tree's.
TEST(RowsWriter, JsonTextInTheWritersFormIsWrittenAsItIs) {
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  const struct {
    std::string text;
    bool as_is;
  } cases[] = {
      {"{\"a\":1,\"b\":[true,false,null,-0,0.5,\"x y/\xC3\xA9\x7f\"],\"c\":{},\"d\":[]}", true},
      {R"(["\u007f"])", false},
      {R"([[[]],{"k":{"z":[1,{"q":"\""}]}}])", false},
      {R"([[[]],{"k":{"z":[1,{"q":"'"}]}}])", true},
      {"{}", true},
      {"[]", true},
      {R"("s")", true},
      {"12.50", true},
      {"-3", true},
      {"null", true},
      {R"({"b":1,"a":2})", false},
      {R"({"a":1,"a":2})", false},
      {R"({"a":1,"ab":2,"b":3})", true},
      {R"({ "a":1})", false},
      {" 1", false},
      {R"(["a\"b"])", false},
      {"[\"tab\t\"]", false},
      {"1e5", false},
      {"01", false},
      {"1.", false},
      {"-", false},
      {"", false},
      {"[1,]", false},
      {R"({"a":1}x)", false},
      {"tru", false},
      {R"({"a")", false},
      {R"({"a":)", false},
      {"[1", false},
      {deep, false},
      {std::string(40, '7'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    json::RowsWriter w;
    w.begin_row();
    w.member(json::RowsWriter::key("doc"));
    const bool as_is = w.json_text(c.text);
    EXPECT_EQ(as_is, c.as_is);
    auto parsed = json::parse(c.text);
    ASSERT_TRUE(parsed || !as_is);
    const json::Value v = parsed ? *parsed : json::Value(c.text);
    if (!as_is) write_value(w, v);
    w.end_row();
    Texts got;
    w.write_compact(got.compact);
    w.write_pretty_escaped(got.pretty_escaped);
    const Texts want = from_tree({json::Object{{"doc", v}}});
    EXPECT_EQ(got.compact, want.compact);
    EXPECT_EQ(got.pretty_escaped, want.pretty_escaped);
  }
}

}  // namespace
