#include "http/endpoint.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mcp/answer.hpp"
#include "mcp/tool_list.hpp"

namespace {

struct Answer {
  http::EndpointReply reply;
  std::string body;  // the reply's body as sent
};

// Posts one body, answered by mcp::answer on an executor of the test's own.
Answer post(const mcp::AppState& state, std::string_view body) {
  const logging::Span span{"request", {}};
  boost::asio::io_context io;
  std::optional<mcp::Replied> replied;
  boost::asio::co_spawn(io, mcp::answer(state, body, span, nullptr),
                        [&replied](std::exception_ptr failed, mcp::Replied r) {
                          if (!failed) replied = std::move(r);
                        });
  io.run();
  if (!replied) {
    ADD_FAILURE() << "no answer: " << body;
    return {};
  }
  http::EndpointReply reply = http::reply_to(std::move(*replied));
  std::string text = reply.body.text();
  return Answer{std::move(reply), std::move(text)};
}

db::TableInfo table(std::string schema, std::string name) {
  return db::TableInfo{
      std::move(schema), std::move(name), {db::ColumnInfo{"id", "INTEGER", "INTEGER", true, true}}};
}

// A catalog without a database: every test here is answered without SQL.
class endpoint_test : public ::testing::Test {
 protected:
  mcp::AppState state{db::Database(db::Backend::Sqlite),
                      std::make_shared<mcp::SharedCatalog>(
                          db::Catalog{{table("main", "users"), table("aux", "logs")}})};
};

TEST_F(endpoint_test, notifications_get_an_empty_202) {
  const std::string_view bodies[] = {
      R"({"method":"ping"})",
      R"({"id":null,"method":"ping"})",
      R"({"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"id":null,"method":"no/such/method"})",
      R"({"method":"tools/call"})",
      R"({"id":null,"method":"tools/call","params":{"name":"no_such_tool"}})",
      R"([null,"tools/list"])",
  };
  for (auto body : bodies) {
    SCOPED_TRACE(body);
    const Answer answer = post(state, body);
    EXPECT_EQ(answer.reply.status, 202);
    EXPECT_EQ(answer.reply.content_type, "");
    EXPECT_EQ(answer.body, "");
  }
}

TEST_F(endpoint_test, json_rpc_answers) {
  struct Case {
    std::string_view name, body, expected;
  };
  const Case cases[] = {
      {"ping", R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"ping_array", R"([1,"ping"])", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"ping_text_id_without_jsonrpc", R"({"id":"7","method":"ping"})",
       R"({"id":"7","jsonrpc":"2.0","result":{}})"},
      {"ping_other_jsonrpc", R"({"jsonrpc":"1.0","id":7,"method":"ping","params":[1]})",
       R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {"ping_object_id", R"({"id":{"z":1,"a":[true]},"method":"ping"})",
       R"({"id":{"a":[true],"z":1},"jsonrpc":"2.0","result":{}})"},
      {"ping_decimal_id", R"({"id":-1.250e3,"method":"ping"})",
       R"({"id":-1.250e3,"jsonrpc":"2.0","result":{}})"},

      {"initialize_echoes_version",
       R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{}}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2024-11-05","serverInfo":{"name":"quarrow","version":"0.1.0"}}})"},
      {"initialize_echoes_any_text",
       R"({"id":1,"method":"initialize","params":{"protocolVersion":"a\"b"}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"a\"b","serverInfo":{"name":"quarrow","version":"0.1.0"}}})"},
      {"initialize_number_version",
       R"({"id":1,"method":"initialize","params":{"protocolVersion":20250618}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2025-06-18","serverInfo":{"name":"quarrow","version":"0.1.0"}}})"},
      {"initialize_no_params", R"({"id":1,"method":"initialize"})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2025-06-18","serverInfo":{"name":"quarrow","version":"0.1.0"}}})"},
      {"initialize_null_params", R"({"id":1,"method":"initialize","params":null})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2025-06-18","serverInfo":{"name":"quarrow","version":"0.1.0"}}})"},
      {"initialize_array_params", R"([2,"initialize",["2024-11-05"]])",
       R"({"id":2,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2025-06-18","serverInfo":{"name":"quarrow","version":"0.1.0"}}})"},

      {"method_case_matters", R"({"id":1,"method":"Initialize"})",
       R"({"error":{"code":-32601,"message":"method not found: Initialize"},"id":1,"jsonrpc":"2.0"})"},
      {"tools_list_case", R"({"id":"a","method":"tools/List"})",
       R"({"error":{"code":-32601,"message":"method not found: tools/List"},"id":"a","jsonrpc":"2.0"})"},
      {"notification_method_with_id", R"({"id":3,"method":"notifications/initialized"})",
       R"({"error":{"code":-32601,"message":"method not found: notifications/initialized"},"id":3,"jsonrpc":"2.0"})"},
      {"empty_method", R"({"id":3,"method":""})",
       R"({"error":{"code":-32601,"message":"method not found: "},"id":3,"jsonrpc":"2.0"})"},

      {"call_without_params", R"({"id":1,"method":"tools/call"})",
       R"({"error":{"code":-32602,"message":"tools/call requires params.name"},"id":1,"jsonrpc":"2.0"})"},
      {"call_null_params", R"({"id":1,"method":"tools/call","params":null})",
       R"({"error":{"code":-32602,"message":"tools/call requires params.name"},"id":1,"jsonrpc":"2.0"})"},
      {"call_array_params", R"({"id":1,"method":"tools/call","params":["db_list_schemas"]})",
       R"({"error":{"code":-32602,"message":"tools/call requires params.name"},"id":1,"jsonrpc":"2.0"})"},
      {"call_number_name", R"({"id":1,"method":"tools/call","params":{"name":5}})",
       R"({"error":{"code":-32602,"message":"tools/call requires params.name"},"id":1,"jsonrpc":"2.0"})"},
      {"call_null_name", R"({"id":1,"method":"tools/call","params":{"name":null}})",
       R"({"error":{"code":-32602,"message":"tools/call requires params.name"},"id":1,"jsonrpc":"2.0"})"},
      {"call_no_name", R"({"id":1,"method":"tools/call","params":{"arguments":{}}})",
       R"({"error":{"code":-32602,"message":"tools/call requires params.name"},"id":1,"jsonrpc":"2.0"})"},

      {"call_unknown_tool", R"({"id":1,"method":"tools/call","params":{"name":"DB_SELECT"}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"error\": \"unknown tool: DB_SELECT\"\n}","type":"text"}],"isError":true,"structuredContent":{"error":"unknown tool: DB_SELECT"}}})"},
      {"call_without_arguments",
       R"({"id":1,"method":"tools/call","params":{"name":"db_list_schemas"}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"schemas\": [\n    \"aux\",\n    \"main\"\n  ]\n}","type":"text"}],"isError":false,"structuredContent":{"schemas":["aux","main"]}}})"},
      {"call_with_arguments",
       R"({"id":1,"method":"tools/call","params":{"name":"db_list_tables","arguments":{"schema":"aux"}}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"tables\": [\n    {\n      \"name\": \"logs\",\n      \"schema\": \"aux\"\n    }\n  ]\n}","type":"text"}],"isError":false,"structuredContent":{"tables":[{"name":"logs","schema":"aux"}]}}})"},
      {"call_null_arguments",
       R"({"id":1,"method":"tools/call","params":{"name":"db_describe_table","arguments":null}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"error\": \"schema is required\"\n}","type":"text"}],"isError":true,"structuredContent":{"error":"schema is required"}}})"},
      {"call_array_form",
       R"([[1],"tools/call",{"name":"db_describe_table","arguments":{"schema":"main","table":"nope"}}])",
       R"({"id":[1],"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"error\": \"unknown table main.nope; call db_refresh_schema if it was created recently\"\n}","type":"text"}],"isError":true,"structuredContent":{"error":"unknown table main.nope; call db_refresh_schema if it was created recently"}}})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Answer answer = post(state, tc.body);
    EXPECT_EQ(answer.reply.status, 200);
    EXPECT_EQ(answer.reply.content_type, "application/json");
    EXPECT_EQ(answer.body, tc.expected);
  }
}

TEST_F(endpoint_test, tools_list_holds_the_nine_descriptors) {
  const Answer answer = post(state, R"({"id":"l","method":"tools/list","params":{"cursor":"x"}})");
  EXPECT_EQ(answer.reply.status, 200);
  EXPECT_EQ(answer.body,
            R"({"id":"l","jsonrpc":"2.0","result":)" + std::string(mcp::tools_list_json()) + "}");
  auto parsed = json::parse(answer.body);
  ASSERT_TRUE(parsed.has_value());
  const json::Array* tools = parsed->find("result")->find("tools")->if_array();
  ASSERT_NE(tools, nullptr);
  const std::string_view names[] = {"db_list_schemas",   "db_list_tables", "db_describe_table",
                                    "db_refresh_schema", "db_select",      "db_insert",
                                    "db_update",         "db_delete",      "db_transaction"};
  ASSERT_EQ(tools->size(), std::size(names));
  for (std::size_t i = 0; i < tools->size(); ++i)
    EXPECT_EQ(*(*tools)[i].find("name")->if_string(), names[i]);
}

TEST_F(endpoint_test, undecodable_bodies_get_plain_text) {
  struct Case {
    std::string_view name, body;
    int status;
    std::string_view prefix;
  };
  const Case cases[] = {
      {"empty", "", 400, "Failed to parse the request body as JSON: "},
      {"garbage", "{id:1}", 400, "Failed to parse the request body as JSON: "},
      {"four_elements", R"([1,"ping",null,null])", 400,
       "Failed to parse the request body as JSON: "},
      {"missing_method", R"({"id":1})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"batch", R"([{"id":1,"method":"ping"}])", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"duplicate_id_without_method_check", R"({"id":1,"id":2,"method":"ping"})", 422,
       "Failed to deserialize the JSON body into the target type: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Answer answer = post(state, tc.body);
    EXPECT_EQ(answer.reply.status, tc.status);
    EXPECT_EQ(answer.reply.content_type, "text/plain; charset=utf-8");
    EXPECT_TRUE(answer.body.starts_with(tc.prefix)) << answer.body;
    EXPECT_NE(answer.body.find(" line "), std::string::npos) << answer.body;
  }
}

}  // namespace

namespace {

// A tools/call that needs the database is answered once the database has
// done its work (here: failed it, nothing being connected), as a tool
// result in a 200.
TEST_F(endpoint_test, database_work_is_answered_after_it_ran) {
  const Answer answer = post(
      state,
      R"({"id":"s","method":"tools/call","params":{"name":"db_select","arguments":{"schema":"main","table":"users","filters":{"id":4}}}})");
  EXPECT_EQ(answer.reply.status, 200);
  EXPECT_EQ(answer.reply.content_type, "application/json");
  EXPECT_EQ(
      answer.body,
      R"({"id":"s","jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"error\": \"database is not connected\"\n}","type":"text"}],"isError":true,"structuredContent":{"error":"database is not connected"}}})");
}

}  // namespace
