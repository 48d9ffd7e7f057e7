// db_select through HTTP on every backend: typed rows, filters, paging and
// ordering by the stored value.

#include "tools_fixture.hpp"

namespace {

using tools_e2e::J;
using tools_e2e::Kind;

class tools_select : public tools_e2e::ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    const bool created = create_tables({
        .sqlite = "CREATE TABLE {S}.scores (id INTEGER PRIMARY KEY, name TEXT, score INTEGER, "
                  "ratio REAL, day DATE)",
        .postgres = "CREATE TABLE {S}.scores (id integer PRIMARY KEY, name text, score integer, "
                    "ratio numeric(6,2), day date)",
        .mysql = "CREATE TABLE {S}.scores (id int PRIMARY KEY, name varchar(50), score int, "
                 "ratio decimal(6,2), day date)",
    });
    if (!created) return;
    sql("INSERT INTO {S}.scores VALUES (1, 'b', 10, 1.50, '2024-10-01'), (2, 'a', 2, 10.25, "
        "'2024-09-30'),"
        " (3, 'c', 100, 2.00, '2023-12-31'), (4, 'B', NULL, NULL, NULL)");
  }

  // The ids of a select's rows, in order.
  std::vector<int> ids(std::string_view arguments) {
    const json::Value out = ok("db_select", arguments);
    std::vector<int> result;
    const json::Value* rows = out.find("rows");
    if (rows == nullptr || rows->if_array() == nullptr) {
      ADD_FAILURE() << json::write(out);
      return result;
    }
    for (const json::Value& row : *rows->if_array()) {
      const json::Value* id = row.find("id");
      result.push_back(id != nullptr && id->is_number() ? std::stoi(id->if_number()->text) : -1);
    }
    EXPECT_EQ(*out.find("count"), json::Value(std::uint64_t{result.size()}));
    return result;
  }
};

TEST_P(tools_select, rows_keep_their_types) {
  EXPECT_EQ(ok("db_select", R"({"schema": "{s}", "table": "scores", "filters": {"id": {"lt": 3}},
                                "order_by": [{"column": "id"}]})"),
            expect(R"({"count": 2, "rows": [
                         {"day": "2024-10-01", "id": 1, "name": "b", "ratio": 1.50, "score": 10},
                         {"day": "2024-09-30", "id": 2, "name": "a", "ratio": 10.25, "score": 2}]})",
                   {{Kind::Sqlite, R"({"count": 2, "rows": [
                         {"day": "2024-10-01", "id": 1, "name": "b", "ratio": 1.5, "score": 10},
                         {"day": "2024-09-30", "id": 2, "name": "a", "ratio": 10.25, "score": 2}]})"}}));
  EXPECT_EQ(
      ok("db_select", R"({"schema": "{s}", "table": "scores", "columns": ["name", "id", "name"],
                                "filters": {"id": 4}})"),
      J(R"({"count": 1, "rows": [{"id": 4, "name": "B"}]})"));
}

// Numbers, decimals and dates sort by value, not by their JSON text
// (which would give 10 before 2, and 10.25 before 2.00).
TEST_P(tools_select, order_by_sorts_by_stored_value) {
  struct Case {
    std::string_view name, order_by;
    std::vector<int> ids;
  };
  const Case cases[] = {
      {"integer_asc", R"([{"column": "score"}])", {2, 1, 3}},
      {"integer_desc", R"([{"column": "score", "direction": "desc"}])", {3, 1, 2}},
      {"decimal_asc", R"([{"column": "ratio", "direction": "asc"}])", {1, 3, 2}},
      {"decimal_desc", R"([{"column": "ratio", "direction": "desc"}])", {2, 3, 1}},
      {"date_asc", R"([{"column": "day"}])", {3, 2, 1}},
      {"two_keys", R"([{"column": "name", "direction": "desc"}, {"column": "score"}])", {3, 1, 2}},
      {"direction_not_text_is_asc", R"([{"column": "score", "direction": 1}])", {2, 1, 3}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(ids(R"({"schema": "{s}", "table": "scores", "filters": {"score": {"is_null": false}},
                      "order_by": )" +
                  std::string(tc.order_by) + "}"),
              tc.ids);
  }
  // The sort column need not be selected.
  EXPECT_EQ(
      ids(R"({"schema": "{s}", "table": "scores", "columns": ["id"], "filters": {"id": {"ne": 4}},
                    "order_by": [{"column": "ratio"}]})"),
      (std::vector<int>{1, 3, 2}));
}

// A PostgreSQL json column has no ordering of its own; sorting by it still
// works, selected or not.
TEST_P(tools_select, order_by_json_column) {
  sql(kind() == Kind::Postgres ? "CREATE TABLE {S}.docs (id integer, doc json)"
                               : "CREATE TABLE {S}.docs (id integer, doc JSON)");
  sql(R"(INSERT INTO {S}.docs VALUES (1, '{"a": 2}'), (2, '[1]'))");
  // Arrays before objects in jsonb; '[' before '{' as text elsewhere.
  const std::vector<int> expected{2, 1};
  EXPECT_EQ(
      ids(R"({"schema": "{s}", "table": "docs", "columns": ["id"], "order_by": [{"column": "doc"}]})"),
      expected);
  EXPECT_EQ(ids(R"({"schema": "{s}", "table": "docs", "order_by": [{"column": "doc"}]})"),
            expected);
}

TEST_P(tools_select, filters) {
  struct Case {
    std::string_view name, filters;
    std::vector<int> ids;
  };
  const Case cases[] = {
      {"equality", R"({"score": 10})", {1}},
      {"null", R"({"score": null})", {4}},
      {"is_null_false", R"({"ratio": {"is_null": false}})", {1, 2, 3}},
      {"range", R"({"score": {"gt": 2, "lte": 100}})", {1, 3}},
      {"in", R"({"score": {"in": [2, 100, 7]}})", {2, 3}},
      {"in_empty", R"({"score": {"in": []}})", {}},
      {"ne_skips_null", R"({"score": {"ne": 10}})", {2, 3}},
      {"decimal", R"({"ratio": 10.25})", {2}},
      {"date_text", R"({"day": {"gte": "2024-09-30"}})", {1, 2}},
      {"like", R"({"name": {"like": "c%"}})", {3}},
      {"like_on_number", R"({"score": {"like": "10%"}})", {1, 3}},
      {"two_columns", R"({"name": {"in": ["a", "b", "c"]}, "score": {"lt": 50}})", {1, 2}},
      {"filters_not_object", R"([{"id": 1}])", {1, 2, 3, 4}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(
        ids(R"({"schema": "{s}", "table": "scores", "order_by": [{"column": "id"}], "filters": )" +
            std::string(tc.filters) + "}"),
        tc.ids);
  }
}

TEST_P(tools_select, paging) {
  struct Case {
    std::string_view name, paging;
    std::vector<int> ids;
  };
  const Case cases[] = {
      {"limit_offset", R"("limit": 2, "offset": 1)", {2, 3}},
      {"limit_zero", R"("limit": 0)", {}},
      {"limit_text_is_default", R"("limit": "1")", {1, 2, 3, 4}},
      {"limit_fraction_is_default", R"("limit": 1.0)", {1, 2, 3, 4}},
      {"negative_offset_is_zero", R"("limit": 1, "offset": -5)", {1}},
      {"capped", R"("limit": 5000, "offset": 3)", {4}},
      {"past_the_end", R"("offset": 10)", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(ids(R"({"schema": "{s}", "table": "scores", "order_by": [{"column": "id"}], )" +
                  std::string(tc.paging) + "}"),
              tc.ids);
  }
}

// Answers of several megabytes arrive whole and in order, twice in a row on
// one connection: the rows carry quotes and line breaks, so the text copy is
// longer than the structured one.
TEST_P(tools_select, large_answer_arrives_whole) {
  constexpr int count = 150;
  constexpr std::size_t width = 8000;
  std::string insert = "INSERT INTO {S}.wide VALUES ";
  json::Array expected_rows;
  for (int i = 1; i <= count; ++i) {
    std::string body(width, ' ');
    for (std::size_t k = 0; k < width; ++k)
      body[k] = static_cast<char>('a' + (static_cast<std::size_t>(i) * 7 + k) % 26);
    body[static_cast<std::size_t>(i)] = '"';
    body[width / 2] = '\n';
    insert += (i > 1 ? ", (" : "(") + std::to_string(i) + ", '" + body + "')";
    expected_rows.emplace_back(
        json::Object{{"body", json::Value(body)}, {"id", json::Value(std::uint64_t(i))}});
  }
  sql("CREATE TABLE {S}.wide (id integer PRIMARY KEY, body text)");
  sql(insert);
  const json::Value expected(json::Object{{"count", json::Value(std::uint64_t{count})},
                                          {"rows", std::move(expected_rows)}});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(
        ok("db_select",
           R"({"schema": "{s}", "table": "wide", "order_by": [{"column": "id"}], "limit": 200})") ==
        expected);
  }
}

TEST_P(tools_select, errors) {
  struct Case {
    std::string_view name, arguments, message;
  };
  const Case cases[] = {
      {"no_schema", R"({"table": "scores"})", "schema is required"},
      {"unknown_table", R"({"schema": "{s}", "table": "Scores"})",
       "unknown table {s}.Scores; call db_refresh_schema if it was created recently"},
      {"unknown_column", R"({"schema": "{s}", "table": "scores", "columns": ["id", "nope"]})",
       "unknown column nope on {s}.scores"},
      {"columns_empty", R"({"schema": "{s}", "table": "scores", "columns": []})",
       "columns cannot be empty"},
      {"order_by_unknown",
       R"({"schema": "{s}", "table": "scores", "order_by": [{"column": "score desc"}]})",
       "unknown column score desc on {s}.scores"},
      {"direction",
       R"({"schema": "{s}", "table": "scores", "order_by": [{"column": "id", "direction": "DESC"}]})",
       "direction must be asc or desc"},
      {"order_by_null", R"({"schema": "{s}", "table": "scores", "order_by": null})",
       "order_by must be array"},
      {"bad_filter", R"({"schema": "{s}", "table": "scores", "filters": {"id": {"in": 3}}})",
       "in must be an array"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(error("db_select", tc.arguments),
              *expect(json::write(json::Value(std::string(tc.message)))).if_string());
  }
}

TOOLS_E2E_BACKENDS(tools_select);

}  // namespace
