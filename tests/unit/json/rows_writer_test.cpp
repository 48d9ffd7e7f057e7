#include "json/rows_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace {

// The texts an array of the rows has when it is built as a tree and written
// as the element of arrays nested `depth - 1` deep: what the writer must
// give byte for byte.
struct Texts {
  std::string compact;
  std::string pretty_escaped;
};

json::Value nested(json::Value v, std::size_t levels) {
  for (std::size_t i = 0; i < levels; ++i) v = json::Array{std::move(v)};
  return v;
}

Texts from_tree(const std::vector<json::Object>& rows, std::size_t depth) {
  const json::Value array = nested(json::Array(rows.begin(), rows.end()), depth - 1);
  Texts t;
  json::write(t.compact, array);
  json::write_pretty_escaped(t.pretty_escaped, array);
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

// The writer's rows inside the same arrays as the tree's: its texts go
// between the opening and the closing of the innermost one.
Texts around(const json::RowsWriter& w, std::size_t depth) {
  std::string levels;
  const auto tree = [&](const json::Value& inner, std::string& compact, std::string& pretty) {
    const json::Value all = nested(inner, depth - 1);
    json::write(compact, all);
    json::write_pretty_escaped(pretty, all);
  };
  // the outer arrays' texts around a marker string, cut at the marker
  constexpr std::string_view mark = "@@";
  std::string compact, pretty;
  tree(json::Value(std::string(mark)), compact, pretty);
  const std::size_t c = compact.find("\"@@\"");
  const std::size_t p = pretty.find("\\\"@@\\\"");
  Texts t;
  t.compact =
      compact.substr(0, c) + "[" + std::string(w.compact_rows()) + "]" + compact.substr(c + 4);
  t.pretty_escaped = pretty.substr(0, p) + "[" + std::string(w.pretty_rows());
  w.close_pretty(t.pretty_escaped);
  t.pretty_escaped += pretty.substr(p + 6);
  return t;
}

Texts from_writer(const std::vector<json::Object>& rows, std::size_t depth) {
  json::RowsWriter w(depth);
  for (const json::Object& row : rows) {
    w.begin_row();
    for (const auto& [name, value] : row) {
      w.member(w.key(name));
      write_value(w, value);
    }
    w.end_row();
    w.reserve_like_first(rows.size());
  }
  EXPECT_EQ(w.count(), rows.size());
  return around(w, depth);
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
    for (std::size_t depth : {1, 2, 3}) {
      const Texts want = from_tree(rows, depth);
      const Texts got = from_writer(rows, depth);
      EXPECT_EQ(got.compact, want.compact) << c.name << " at depth " << depth;
      EXPECT_EQ(got.pretty_escaped, want.pretty_escaped) << c.name << " at depth " << depth;
    }
  }
}

TEST(RowsWriter, IntegersAsTheirDecimalText) {
  for (std::int64_t n :
       {std::int64_t{0}, std::int64_t{7}, std::int64_t{-7},
        std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    json::RowsWriter w;
    w.begin_row();
    w.member(w.key("n"));
    w.integer(n);
    w.end_row();
    EXPECT_EQ(w.compact_rows(), "{\"n\":" + std::to_string(n) + "}");
  }
}

// A JSON document is written as the parser and the tree writer would write
// it, whether it is read in one pass (text in the writer's form but for
// whitespace) or parsed first; text that is not JSON is refused without a
// byte written.
TEST(RowsWriter, DocumentsAreWrittenAsTheirTree) {
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  const struct {
    std::string text;
    bool as_is;  // in the writer's form but for whitespace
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
      {R"({ "a":1})", true},
      {" 1", true},
      {"{\n  \"a\" : [ 1 , 2 ] ,\t\"b\":{ } }\r\n", true},
      {"[1 2]", false},
      {"\"x\xff\"", false},
      {"{\"\xc3\xa9\":\"\xe2\x82\xac\"}", true},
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
    auto parsed = json::parse(c.text);
    EXPECT_TRUE(parsed || !c.as_is);
    for (std::size_t depth : {1, 4}) {
      json::RowsWriter w(depth);
      w.begin_row();
      w.member(w.key("doc"));
      EXPECT_EQ(w.document(c.text), parsed.has_value());
      if (!parsed) {
        EXPECT_EQ(w.compact_rows(), "{\"doc\":");
        w.string(c.text);
      }
      w.end_row();
      const json::Value v = parsed ? *parsed : json::Value(c.text);
      const Texts want = from_tree({json::Object{{"doc", v}}}, depth);
      const Texts got = around(w, depth);
      EXPECT_EQ(got.compact, want.compact);
      EXPECT_EQ(got.pretty_escaped, want.pretty_escaped);
    }
  }
}

// Past its nesting limit a document is not read, whichever way it would go.
TEST(RowsWriter, DocumentsDeeperThanTheLimitAreRefused) {
  for (std::size_t levels : {1, 3, 29, 30, 31, 33, 40}) {
    SCOPED_TRACE(levels);
    const std::string doc = std::string(levels, '[') + std::string(levels, ']');
    for (std::size_t limit : {3, 30, 128}) {
      json::RowsWriter w;
      w.begin_row();
      w.member(w.key("doc"));
      EXPECT_EQ(w.document(doc, limit), levels <= limit) << "limit " << limit;
    }
  }
}

}  // namespace
