#include "mcp/tool_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// The exact compact text of every descriptor, in list order.
constexpr std::
    string_view
        expected_descriptors
            [] =
                {
                    R"({"description":"List visible database schemas.","inputSchema":{"properties":{},"type":"object"},"name":"db_list_schemas"})",
                    R"({"description":"List tables, optionally in one schema.","inputSchema":{"properties":{"schema":{"type":"string"}},"type":"object"},"name":"db_list_tables"})",
                    R"({"description":"Describe columns, native types, nullability and primary keys.","inputSchema":{"properties":{"schema":{"type":"string"},"table":{"type":"string"}},"required":["schema","table"],"type":"object"},"name":"db_describe_table"})",
                    R"({"description":"Reload schema metadata after DDL changes.","inputSchema":{"properties":{},"type":"object"},"name":"db_refresh_schema"})",
                    R"({"description":"Select rows. Filters support eq, ne, gt, gte, lt, lte, in, like and is_null.","inputSchema":{"properties":{"columns":{"items":{"type":"string"},"type":"array"},"filters":{"type":"object"},"limit":{"maximum":1000,"minimum":1,"type":"integer"},"offset":{"minimum":0,"type":"integer"},"order_by":{"items":{"properties":{"column":{"type":"string"},"direction":{"enum":["asc","desc"]}},"required":["column"],"type":"object"},"type":"array"},"schema":{"type":"string"},"table":{"type":"string"}},"required":["schema","table"],"type":"object"},"name":"db_select"})",
                    R"({"description":"Insert one row with values or many rows with rows. PostgreSQL and SQLite return complete inserted rows; MySQL returns primary/last insert IDs.","inputSchema":{"oneOf":[{"required":["values"]},{"required":["rows"]}],"properties":{"rows":{"items":{"minProperties":1,"type":"object"},"minItems":1,"type":"array"},"schema":{"type":"string"},"table":{"type":"string"},"values":{"minProperties":1,"type":"object"}},"required":["schema","table"],"type":"object"},"name":"db_insert"})",
                    R"({"description":"Update one operation with values/filters or atomically execute updates[].","inputSchema":{"properties":{"allow_all":{"type":"boolean"},"filters":{"type":"object"},"schema":{"type":"string"},"table":{"type":"string"},"updates":{"items":{"properties":{"allow_all":{"type":"boolean"},"filters":{"type":"object"},"values":{"type":"object"}},"required":["values"],"type":"object"},"minItems":1,"type":"array"},"values":{"type":"object"}},"required":["schema","table"],"type":"object"},"name":"db_update"})",
                    R"({"description":"Delete rows matching advanced filters. Empty filters require allow_all=true.","inputSchema":{"properties":{"allow_all":{"type":"boolean"},"filters":{"type":"object"},"schema":{"type":"string"},"table":{"type":"string"}},"required":["schema","table"],"type":"object"},"name":"db_delete"})",
                    R"({"description":"Atomically execute insert, update and delete operations in order.","inputSchema":{"properties":{"operations":{"items":{"properties":{"allow_all":{"type":"boolean"},"filters":{"type":"object"},"operation":{"enum":["insert","update","delete"]},"rows":{"items":{"type":"object"},"type":"array"},"schema":{"type":"string"},"table":{"type":"string"},"values":{"type":"object"}},"required":["operation","schema","table"],"type":"object"},"minItems":1,"type":"array"}},"required":["operations"],"type":"object"},"name":"db_transaction"})",
};

TEST(tool_list, descriptors_serialise_exactly_in_list_order) {
  const auto list = mcp::tools();
  ASSERT_EQ(list.size(), std::size(expected_descriptors));
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(expected_descriptors[i]);
    EXPECT_EQ(json::write(mcp::descriptor(list[i])), expected_descriptors[i]);
  }
}

TEST(tool_list, every_tool_has_a_planner_and_a_unique_name) {
  const auto list = mcp::tools();
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(list[i].name);
    EXPECT_NE(list[i].plan, nullptr);
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(list[i].name, list[j].name);
  }
}

TEST(tool_list, tools_list_text_is_the_list) {
  std::string expected = R"({"tools":[)";
  for (std::size_t i = 0; i < std::size(expected_descriptors); ++i) {
    if (i != 0) expected += ',';
    expected += expected_descriptors[i];
  }
  expected += "]}";
  EXPECT_EQ(mcp::tools_list_json(), expected);
}

TEST(tool_list, schema_numbers_are_integers) {
  const json::Value* properties = mcp::tools()[4].input_schema.find("properties");
  ASSERT_NE(properties, nullptr);
  const auto* limit = properties->find("limit");
  ASSERT_NE(limit, nullptr);
  EXPECT_EQ(limit->find("maximum")->if_number()->text, "1000");
  EXPECT_EQ(limit->find("minimum")->if_number()->text, "1");
  EXPECT_EQ(properties->find("offset")->find("minimum")->if_number()->text, "0");
}

TEST(tool_list, one_of_only_on_insert) {
  for (const auto& tool : mcp::tools()) {
    SCOPED_TRACE(tool.name);
    EXPECT_EQ(tool.input_schema.find("oneOf") != nullptr, tool.name == "db_insert");
  }
}

TEST(tool_list, descriptor_has_three_members) {
  const mcp::Tool tool{"x", "does \"x\".", json::Object{{"type", "object"}}, nullptr};
  const json::Value descriptor = mcp::descriptor(tool);
  EXPECT_EQ(json::write(descriptor),
            R"({"description":"does \"x\".","inputSchema":{"type":"object"},"name":"x"})");
}

}  // namespace
