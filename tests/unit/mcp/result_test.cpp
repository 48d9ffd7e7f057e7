#include "mcp/result.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "mcp/rpc.hpp"

namespace {

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(tool_result, pretty_text_and_structured_content) {
  struct Case {
    std::string_view name, value, text;
  };
  const Case cases[] = {
      {"one_member", R"({"rows_affected":3})", "{\n  \"rows_affected\": 3\n}"},
      {"failure", R"({"error":"table is required"})", "{\n  \"error\": \"table is required\"\n}"},
      {"nested_rows", R"({"rows":[{"a":1,"b":"x"},{"a":2.50,"b":null}]})",
       "{\n  \"rows\": [\n    {\n      \"a\": 1,\n      \"b\": \"x\"\n    },\n"
       "    {\n      \"a\": 2.50,\n      \"b\": null\n    }\n  ]\n}"},
      {"empty_rows", R"({"rows":[]})", "{\n  \"rows\": []\n}"},
      {"empty_object", R"({})", "{}"},
      {"sorted_keys", R"({"b":true,"a":{}})", "{\n  \"a\": {},\n  \"b\": true\n}"},
      {"escapes", R"({"t":"a\nb\"c\\d\u0001\t/"})",
       "{\n  \"t\": \"a\\nb\\\"c\\\\d\\u0001\\t/\"\n}"},
      {"non_ascii", R"({"t":"h\u00e9 \u20ac"})", "{\n  \"t\": \"h\xC3\xA9 \xE2\x82\xAC\"\n}"},
      {"escaped_key", R"({"a\"b\\c\nd":1,"plain":"x\"y"})",
       "{\n  \"a\\\"b\\\\c\\nd\": 1,\n  \"plain\": \"x\\\"y\"\n}"},
      {"nested_arrays", R"([[],[1,[{}]],"s",-0.5e3,false])",
       "[\n  [],\n  [\n    1,\n    [\n      {}\n    ]\n  ],\n  \"s\",\n  -0.5e3,\n  false\n]"},
      {"top_level_string", R"("q\"\u007f")", "\"q\\\"\x7f\""},
      {"top_level_null", "null", "null"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const json::Value value = parse(tc.value);
    for (bool is_error : {false, true}) {
      std::string direct;
      mcp::write_tool_result(direct, value, is_error);
      const json::Value result = parse(direct);
      const auto* members = result.if_object();
      ASSERT_NE(members, nullptr);
      EXPECT_EQ(members->size(), 3u);
      EXPECT_EQ(*result.find("isError"), json::Value(is_error));
      EXPECT_EQ(*result.find("structuredContent"), value);
      const json::Array* content = result.find("content")->if_array();
      ASSERT_NE(content, nullptr);
      ASSERT_EQ(content->size(), 1u);
      EXPECT_EQ(json::write((*content)[0]),
                json::write(json::Object{{"text", std::string(tc.text)}, {"type", "text"}}));
      // written compact, as the tree it reads as
      EXPECT_EQ(direct, json::write(result));
    }
  }
}

TEST(tool_result, compact_form) {
  std::string written;
  mcp::write_tool_result(written, parse(R"({"rows_affected":3})"), false);
  EXPECT_EQ(written, R"({"content":[{"text":"{\n  \"rows_affected\": 3\n}","type":"text"}],)"
                     R"("isError":false,"structuredContent":{"rows_affected":3}})");
  std::string out = "prefix:";
  mcp::write_tool_result(out, parse(R"({"error":"unknown tool: x"})"), true);
  EXPECT_EQ(
      out, R"(prefix:{"content":[{"text":"{\n  \"error\": \"unknown tool: x\"\n}","type":"text"}],)"
           R"("isError":true,"structuredContent":{"error":"unknown tool: x"}})");
}

// A select's reply sent in pieces around the rows writer's texts is, joined,
// the reply written from the tree of the same answer; moving the reply (as
// the HTTP layer does before it sends) keeps its pieces whole.
TEST(tool_result, rows_reply_is_the_tree_reply) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> rows;
  };
  std::vector<std::string_view> many(12, R"({"id":7,"name":"x"})");
  const Case cases[] = {
      {"no_rows", {}},
      {"empty_row", {"{}"}},
      {"escapes", {R"({"a\"b":"q\"\\\n\u0001\t/","b":"h\u00e9"})"}},
      {"json_column", {R"({"doc":{"k":[1,{"z":null,"a":"\""}],"e":{}},"n":-1.5e3})"}},
      {"ten_and_more_rows", many},
  };
  const json::Value ids[] = {json::Value(1), json::Value("r\"1"), json::Value(nullptr)};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // every row of a case has the same members, as the rows of a select
    mcp::RowsAnswer writer;
    json::Array rows;
    for (std::string_view text : tc.rows) {
      const json::Value row = parse(text);
      if (rows.empty()) {
        std::vector<std::string_view> names;
        for (const auto& member : *row.if_object()) names.emplace_back(member.first);
        writer.columns(names);
      }
      writer.begin_row();
      std::size_t k = 0;
      for (const auto& [key, value] : *row.if_object()) {
        writer.member(k++);
        EXPECT_TRUE(writer.document(json::write(value), 128));
      }
      writer.end_row();
      rows.push_back(row);
    }
    const json::Value tree =
        json::Object{{"count", json::Value(std::uint64_t{rows.size()})}, {"rows", rows}};

    for (const json::Value& id : ids) {
      const std::string want = mcp::rpc_tool_result(id, tree);
      mcp::Reply sent(id, writer);
      EXPECT_EQ(sent.text(), want);
      EXPECT_EQ(sent.size(), want.size());
      const mcp::Reply moved = std::move(sent);
      EXPECT_EQ(moved.text(), want);
    }
  }
}

// An insert's answer, from rows the database wrote member by member (MySQL,
// SQLite), as whole documents (PostgreSQL, members in its own order), or
// from the values the caller gave, is the reply of its tree; a write that
// runs again after a transaction ended leaves only its last run's rows.
TEST(tool_result, insert_reply_is_the_tree_reply) {
  enum class Way { members, documents, given, rerun };
  struct Case {
    std::string_view name;
    db::MutationResult counts;
    Way way;
    std::vector<std::string_view> rows;
    std::string_view expected;
  };
  constexpr std::uint64_t biggest = 18446744073709551615u;
  const Case cases[] = {
      {"nothing_inserted", {}, Way::members, {}, R"({"rows_affected":0})"},
      {"count_only", {2, std::nullopt}, Way::members, {}, R"({"rows_affected":2})"},
      {"id_and_row",
       {1, biggest},
       Way::members,
       {R"({"id":18446744073709551615})"},
       R"({"last_insert_id":18446744073709551615,"rows":[{"id":18446744073709551615}],"rows_affected":1})"},
      {"id_without_rows", {1, 5}, Way::members, {}, R"({"last_insert_id":5,"rows_affected":1})"},
      {"documents_in_their_own_order",
       {2, std::nullopt},
       Way::documents,
       {R"({"id": 3, "amount": 2.50, "tags": ["a", {"z": 1, "b": null}]})", R"({"id":4,"e":{}})"},
       R"({"rows":[{"amount":2.50,"id":3,"tags":["a",{"b":null,"z":1}]},{"e":{},"id":4}],"rows_affected":2})"},
      {"not_a_document_is_left_out",
       {1, std::nullopt},
       Way::documents,
       {R"({"id":)", R"({"id":"q\"\n"})"},
       R"({"rows":[{"id":"q\"\n"}],"rows_affected":1})"},
      {"keys_given",
       {2, std::nullopt},
       Way::given,
       {R"({"id":3})", R"({"id":4})"},
       R"({"rows":[{"id":3},{"id":4}],"rows_affected":2})"},
      {"run_again",
       {1, std::nullopt},
       Way::rerun,
       {R"({"a":1})"},
       R"({"rows":[{"a":1}],"rows_affected":1})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    mcp::InsertAnswer answer;
    const auto write_members = [&](const json::Value& row) {
      std::vector<std::string_view> names;
      for (const auto& member : *row.if_object()) names.emplace_back(member.first);
      answer.columns(names);
      answer.begin_row();
      std::size_t k = 0;
      for (const auto& [key, value] : *row.if_object()) {
        answer.member(k++);
        EXPECT_TRUE(answer.document(json::write(value), 128));
      }
      answer.end_row();
    };
    if (tc.way == Way::rerun) {
      write_members(parse(R"({"a":9})"));
      answer.restart();
    }
    std::vector<json::Value> given;
    for (std::string_view text : tc.rows) {
      switch (tc.way) {
        case Way::documents: answer.row_document(text, 128); break;
        case Way::given: given.push_back(parse(text)); break;
        default: write_members(parse(text));
      }
    }
    if (!answer.has_rows()) answer.given_rows(given);
    answer.counted(tc.counts);
    const json::Value tree = parse(tc.expected);
    ASSERT_EQ(json::write(tree), tc.expected);
    for (const json::Value& id : {json::Value(1), json::Value("r\"1")}) {
      EXPECT_EQ(mcp::Reply(id, answer).text(), mcp::rpc_tool_result(id, tree));
    }
  }
}

}  // namespace
