#include "mcp/rpc.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

constexpr std::string_view absent = "<absent>";

TEST(decode_request, accepts_requests) {
  struct Case {
    std::string_view name, body, id, method, params;
  };
  const Case cases[] = {
      {"object", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "1", "ping", "null"},
      {"no_jsonrpc", R"({"id":1,"method":"ping"})", "1", "ping", "null"},
      {"other_jsonrpc", R"({"jsonrpc":"1.0","id":1,"method":"ping"})", "1", "ping", "null"},
      {"params", R"({"id":1,"method":"tools/call","params":{"name":"db_select"}})", "1",
       "tools/call", R"({"name":"db_select"})"},
      {"params_any_kind", R"({"id":1,"method":"x","params":[1,"a"]})", "1", "x", R"([1,"a"])"},
      {"params_null", R"({"id":1,"method":"x","params":null})", "1", "x", "null"},
      {"text_id", R"({"id":"7","method":"ping"})", R"("7")", "ping", "null"},
      {"number_id_keeps_text", R"({"id":1.50,"method":"ping"})", "1.50", "ping", "null"},
      {"big_id", R"({"id":123456789012345678901234567890,"method":"ping"})",
       "123456789012345678901234567890", "ping", "null"},
      {"object_id", R"({"id":{"b":[1],"a":null},"method":"ping"})", R"({"a":null,"b":[1]})", "ping",
       "null"},
      {"array_id", R"({"id":[1,"x"],"method":"ping"})", R"([1,"x"])", "ping", "null"},
      {"bool_id", R"({"id":false,"method":"ping"})", "false", "ping", "null"},
      {"null_id", R"({"id":null,"method":"tools/call"})", absent, "tools/call", "null"},
      {"no_id", R"({"method":"notifications/initialized"})", absent, "notifications/initialized",
       "null"},
      {"escaped_member_names", R"({"\u0069d":2,"me\u0074hod":"ping"})", "2", "ping", "null"},
      {"repeated_unknown_member", R"({"x":1,"x":2,"id":3,"method":"ping"})", "3", "ping", "null"},
      {"empty_method", R"({"id":1,"method":""})", "1", "", "null"},
      {"whitespace_around", " \n\t{\"id\":1,\"method\":\"ping\"}\r\n ", "1", "ping", "null"},
      {"array_two", R"([1,"ping"])", "1", "ping", "null"},
      {"array_three", R"(["a","tools/call",{"name":"x"}])", R"("a")", "tools/call",
       R"({"name":"x"})"},
      {"array_null_id", R"([null,"ping"])", absent, "ping", "null"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto request = mcp::decode_request(tc.body);
    ASSERT_TRUE(request.has_value()) << request.error().message;
    EXPECT_EQ(request->id ? json::write(*request->id) : std::string(absent), tc.id);
    EXPECT_EQ(request->method, tc.method);
    EXPECT_EQ(json::write(request->params), tc.params);
  }
}

constexpr std::string_view syntax = "Failed to parse the request body as JSON: ";
constexpr std::string_view shape = "Failed to deserialize the JSON body into the target type: ";

TEST(decode_request, refuses_bodies_that_are_not_json) {
  std::string deep =
      R"({"method":"ping","params":)" + std::string(128, '[') + std::string(128, ']') + "}";
  struct Case {
    std::string_view name;
    std::string body;
  };
  const Case cases[] = {
      {"empty", ""},
      {"blank", "  \n"},
      {"truncated", R"({"id":1,"method":"ping")"},
      {"text_after_value", R"({"id":1,"method":"ping"} x)"},
      {"two_values", R"({"method":"a"}{"method":"b"})"},
      {"single_quotes", R"({'method':'ping'})"},
      {"too_deep", deep},
      {"array_of_four", R"([1,"ping",{},4])"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto request = mcp::decode_request(tc.body);
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().kind, mcp::DecodeFailure::Kind::NotJson);
    EXPECT_TRUE(request.error().message.starts_with(syntax)) << request.error().message;
    EXPECT_NE(request.error().message.find(" at line "), std::string::npos)
        << request.error().message;
    EXPECT_NE(request.error().message.find(" column "), std::string::npos)
        << request.error().message;
  }
}

TEST(decode_request, nesting_up_to_the_limit_is_accepted) {
  // the top-level object is the first of 128 levels
  std::string body =
      R"({"id":1,"method":"ping","params":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_TRUE(mcp::decode_request(body).has_value());
}

TEST(decode_request, refuses_json_that_is_not_a_request) {
  struct Case {
    std::string_view name, body, description;  // description empty: only the prefix is known
  };
  const Case cases[] = {
      {"missing_method", R"({"id":1})", "missing field `method` at line 1 column 8"},
      {"missing_method_multiline", "{\n  \"id\": 1\n}",
       "missing field `method` at line 3 column 1"},
      {"empty_object", "{}", "missing field `method` at line 1 column 2"},
      {"integer_method", R"({"id":1,"method":5})",
       "method: invalid type: integer `5`, expected a string at line 1 column 18"},
      {"float_method", R"({"method":1.5,"id":1})",
       "method: invalid type: floating point `1.5`, expected a string at line 1 column 13"},
      {"null_method", R"({"method":null})",
       "method: invalid type: null, expected a string at line 1 column 14"},
      {"object_method", R"({"method":{"a":"}"}})",
       "method: invalid type: map, expected a string at line 1 column 19"},
      {"array_method", R"({"method":["ping"]})",
       "method: invalid type: sequence, expected a string at line 1 column 18"},
      {"bool_method", R"({"method":true})",
       "method: invalid type: boolean `true`, expected a string at line 1 column 14"},
      {"top_level_string", R"("x")",
       "invalid type: string \"x\", expected struct RpcRequest at line 1 column 3"},
      {"top_level_number", " 42 ",
       "invalid type: integer `42`, expected struct RpcRequest at line 1 column 3"},
      {"top_level_null", "null",
       "invalid type: null, expected struct RpcRequest at line 1 column 4"},
      {"top_level_bool", "true",
       "invalid type: boolean `true`, expected struct RpcRequest at line 1 column 4"},
      {"empty_array", "[]",
       "invalid length 0, expected an array [id, method] or [id, method, params] at line 1 column "
       "2"},
      {"array_of_one", "[1]",
       "invalid length 1, expected an array [id, method] or [id, method, params] at line 1 column "
       "3"},
      {"batch", R"([{"id":1,"method":"ping"}])",
       "invalid length 1, expected an array [id, method] or [id, method, params] at line 1 column "
       "26"},
      {"array_method_not_text", R"([1,5])",
       "[1]: invalid type: integer `5`, expected a string at line 1 column 4"},
      {"duplicate_id", R"({"id":1,"method":"a","id":2})", ""},
      {"duplicate_method", R"({"method":"a","method":"b"})", ""},
      {"duplicate_params", R"({"method":"a","params":1,"params":2})", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto request = mcp::decode_request(tc.body);
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().kind, mcp::DecodeFailure::Kind::NotRequest);
    if (!tc.description.empty()) {
      EXPECT_EQ(request.error().message, std::string(shape) + std::string(tc.description));
    } else {
      EXPECT_TRUE(request.error().message.starts_with(shape)) << request.error().message;
    }
  }
}

TEST(decode_request, duplicate_member_is_named_with_its_position) {
  struct Case {
    std::string_view name, body, field;
  };
  const Case cases[] = {
      {"id", R"({"id":1,"method":"a","id":2})", "id"},
      {"method", "{\"method\":\"a\",\n\"method\":\"b\"}", "method"},
      {"params", R"({"method":"a","params":1,"params":2})", "params"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto request = mcp::decode_request(tc.body);
    ASSERT_FALSE(request.has_value());
    const std::string prefix =
        std::string(shape) + "duplicate field `" + std::string(tc.field) + "` at line ";
    EXPECT_TRUE(request.error().message.starts_with(prefix)) << request.error().message;
    EXPECT_NE(request.error().message.find(" column "), std::string::npos);
  }
}

TEST(rpc_envelope, success_and_error_echo_the_id) {
  struct Case {
    std::string_view name, id;
  };
  const Case cases[] = {
      {"integer", "7"},
      {"text", R"("7")"},
      {"decimal", "1.50"},
      {"object", R"({"a":[1]})"},
      {"array", R"([1,2])"},
      {"bool", "true"},
      {"escaped_text", R"("a\"b\n")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const json::Value id = *json::parse(tc.id);
    const std::string id_text(tc.id);
    EXPECT_EQ(mcp::rpc(id, std::string_view(R"({"a":"x","b":1})")),
              R"({"id":)" + id_text + R"(,"jsonrpc":"2.0","result":{"a":"x","b":1}})");
    EXPECT_EQ(mcp::rpc(id, std::string_view("{}")),
              R"({"id":)" + id_text + R"(,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(
        mcp::rpc_tool_result(id, json::Value(json::Object{{"n", 1}})),
        R"({"id":)" + id_text +
            R"(,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"n\": 1\n}","type":"text"}],"isError":false,"structuredContent":{"n":1}}})");
    EXPECT_EQ(mcp::rpc_error(id, -32601, "method not found: \"x\""),
              R"({"error":{"code":-32601,"message":"method not found: \"x\""},"id":)" + id_text +
                  R"(,"jsonrpc":"2.0"})");
  }
}

}  // namespace
