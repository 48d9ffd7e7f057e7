#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "mcp/tool_list.hpp"
#include "support/json_text.hpp"
#include "tables.hpp"

// Tool calls planned without a database: what each would run, with which
// values, and how its answer is shaped; or its first error.

namespace {

using db::Backend;
using support::col;
using support::J;

// items and notes as SQLite's catalog describes them, and users per backend.
db::Catalog catalog_of(Backend backend) {
  db::Catalog c;
  c.tables.push_back(support::users(backend));
  if (backend == Backend::Sqlite) {
    c.tables.push_back(
        db::TableInfo{"main",
                      "items",
                      {col("id", "INTEGER", "", true), col("name", "TEXT"), col("price", "REAL"),
                       col("at", "DATETIME"), col("flag", "BOOLEAN")}});
    c.tables.push_back(
        db::TableInfo{"main", "notes", {col("id", "INTEGER", "", true), col("body", "TEXT")}});
  }
  return c;
}

mcp::AppState state_of(Backend backend) {
  return mcp::AppState{db::Database(backend),
                       std::make_shared<mcp::SharedCatalog>(catalog_of(backend))};
}

std::string statements(const std::vector<db::Statement>& list) {
  std::string s;
  for (const db::Statement& st : list)
    s += " | " + st.sql + " " + json::write(json::Value(st.params));
  return s;
}

// The plan in one line: the operation, the shape of its answer, and each
// statement with its values.
std::string describe(const mcp::Plan& plan) {
  if (const auto* answer = std::get_if<mcp::Answer>(&plan))
    return "answer " + json::write(answer->output);
  return std::visit(
      overloaded{
          [](const mcp::Inspect&) { return std::string("inspect"); },
          [](const mcp::Fetch& f) {
            std::string s = "fetch " + f.rows.table->schema + "." + f.rows.table->name + " [";
            for (const std::string& c : f.rows.columns) s += c + ",";
            return s + "]" + statements({f.statement});
          },
          [](const mcp::Insert& i) {
            return "insert " + i.table->name + " keys=" + json::write(json::Value(i.keys_given)) +
                   statements({i.statement});
          },
          [](const mcp::Execute& e) { return "execute" + statements({e.statement}); },
          [](const mcp::Transaction& t) {
            return std::string(t.committed ? "transaction committed" : "transaction") +
                   statements(t.statements);
          },
      },
      std::get<mcp::Work>(plan));
}

std::string plan_of(const mcp::AppState& state, std::string_view tool, std::string_view args) {
  const json::Value arguments = J(args);
  auto plan = mcp::call_tool(state, tool, arguments);
  return plan ? describe(*plan) : "error: " + plan.error().message;
}

TEST(plan, operation_values_and_shape_per_backend) {
  struct Case {
    std::string_view name;
    Backend backend;
    std::string_view tool, args, plan;
  };
  const Case cases[] = {
      {"select_every_column", Backend::Sqlite, "db_select",
       R"({"schema":"main","table":"users","filters":{"id":7}})",
       R"(fetch main.users [id,name,score,avatar,] | SELECT CAST("id" AS INTEGER) AS "id",CAST("name" AS TEXT) AS "name",CAST("score" AS REAL) AS "score",CAST("avatar" AS BLOB) AS "avatar" FROM "main"."users" WHERE "id" = ? LIMIT 100 OFFSET 0 [7])"},
      {"select_named_columns_pg", Backend::Postgres, "db_select",
       R"({"schema":"public","table":"users","columns":["score","id"],"filters":{"name":{"like":"A%"}},"limit":5})",
       R"(fetch public.users [id,score,] | SELECT "id","score" FROM "public"."users" WHERE CAST("name" AS TEXT) LIKE $1 LIMIT 5 OFFSET 0 ["A%"])"},
      {"insert_echoes_given_keys_mysql", Backend::MySql, "db_insert",
       R"({"schema":"app","table":"users","rows":[{"id":1,"name":"a"},{"id":2,"name":"b"}]})",
       R"(insert users keys=[{"id":1},{"id":2}] | INSERT INTO `app`.`users` (`id`,`name`) VALUES (?,?),(?,?) [1,"a",2,"b"])"},
      {"insert_without_every_key", Backend::Sqlite, "db_insert",
       R"({"schema":"main","table":"users","values":{"name":"a"}})",
       R"(insert users keys=[] | INSERT INTO "main"."users" ("name") VALUES (?) RETURNING * ["a"])"},
      {"insert_pg_returns_rows", Backend::Postgres, "db_insert",
       R"({"schema":"public","table":"users","values":{"id":3}})",
       R"(insert users keys=[{"id":3}] | INSERT INTO "public"."users" AS inserted ("id") VALUES ($1::text::"pg_catalog"."int4") RETURNING to_jsonb(inserted) AS __row ["3"])"},
      {"update_one", Backend::Sqlite, "db_update",
       R"({"schema":"main","table":"users","values":{"name":"z"},"filters":{"id":{"in":[1,2]}}})",
       R"(execute | UPDATE "main"."users" SET "name" = ? WHERE "id" IN (?,?) ["z",1,2])"},
      {"update_batch_pg", Backend::Postgres, "db_update",
       R"({"schema":"public","table":"users","allow_all":true,"updates":[{"values":{"score":1}},{"values":{"name":"n"},"filters":{"id":2}}]})",
       R"(transaction | UPDATE "public"."users" SET "score" = $1::text::"pg_catalog"."float8" ["1"] | UPDATE "public"."users" SET "name" = $1::text::"pg_catalog"."text" WHERE "id" = $2::text::"pg_catalog"."int4" ["n","2"])"},
      {"delete", Backend::MySql, "db_delete",
       R"({"schema":"app","table":"users","filters":{"name":null,"score":{"gt":1}}})",
       "execute | DELETE FROM `app`.`users` WHERE `name` IS NULL AND `score` > ? [1]"},
      {"transaction", Backend::Sqlite, "db_transaction",
       R"({"operations":[{"operation":"insert","schema":"main","table":"notes","values":{"body":"x"}},
                         {"operation":"update","schema":"main","table":"items","values":{"flag":true},"filters":{"id":1}},
                         {"operation":"delete","schema":"main","table":"users","allow_all":true}]})",
       R"(transaction committed | INSERT INTO "main"."notes" ("body") VALUES (?) ["x"] | UPDATE "main"."items" SET "flag" = ? WHERE "id" = ? [true,1] | DELETE FROM "main"."users" [])"},
      {"refresh", Backend::MySql, "db_refresh_schema", R"({"ignored":1})", "inspect"},
      {"catalog_answer", Backend::Sqlite, "db_list_schemas", "{}",
       R"(answer {"schemas":["main"]})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(plan_of(state_of(tc.backend), tc.tool, tc.args), tc.plan);
  }
}

// The first error of a call, whatever else is wrong: the checks run in the
// order of the tool's steps, and a failed call plans nothing.
TEST(plan, first_error_wins) {
  struct Case {
    std::string_view name;
    std::string_view tool;
    std::string_view args, message;
  };
  const Case cases[] = {
      // moved here from the flows against SQLite: no database is needed to see them
      {"select_unknown_table", "db_select", R"({"schema": "main", "table": "Items"})",
       "unknown table main.Items; call db_refresh_schema if it was created recently"},
      {"select_no_schema", "db_select", R"({"table": "items"})", "schema is required"},
      {"select_columns_null", "db_select",
       R"({"schema": "main", "table": "items", "columns": null})", "columns must be an array"},
      {"select_direction", "db_select",
       R"({"schema": "main", "table": "items", "order_by": [{"column": "id", "direction": "DESC"}]})",
       "direction must be asc or desc"},
      {"insert_no_rows", "db_insert", R"({"schema": "main", "table": "items", "rows": []})",
       "rows cannot be empty"},
      {"insert_values_not_object", "db_insert",
       R"({"schema": "main", "table": "items", "values": [1]})", "values must be object"},
      {"insert_unknown_column", "db_insert",
       R"({"schema": "main", "table": "items", "values": {"id": 9, "nope": 1}})",
       "unknown column nope on main.items"},
      {"update_updates_null", "db_update",
       R"({"schema": "main", "table": "items", "updates": null})", "updates must be array"},
      {"update_updates_empty", "db_update",
       R"({"schema": "main", "table": "items", "updates": []})", "updates cannot be empty"},
      {"update_entry_not_object", "db_update",
       R"({"schema": "main", "table": "items", "allow_all": true, "updates": [{"values": {"name": "x"}}, 1]})",
       "values must be object"},
      {"update_own_allow_all_kept", "db_update",
       R"({"schema": "main", "table": "items", "allow_all": true,
           "updates": [{"values": {"name": "x"}}, {"values": {"name": "y"}, "allow_all": false}]})",
       "empty filters require allow_all=true"},
      {"update_filters_array", "db_update",
       R"({"schema": "main", "table": "items", "values": {"name": "x"}, "filters": [{"id": 1}]})",
       "empty filters require allow_all=true"},
      {"delete_no_filters", "db_delete", R"({"schema": "main", "table": "items", "filters": {}})",
       "empty filters require allow_all=true"},
      {"tx_absent", "db_transaction", "{}", "operations must be array"},
      {"tx_object", "db_transaction", R"({"operations": {}})", "operations must be array"},
      {"tx_empty", "db_transaction", R"({"operations": []})", "operations cannot be empty"},
      {"tx_not_object", "db_transaction", R"({"operations": [1]})", "schema is required"},
      {"tx_no_operation", "db_transaction",
       R"({"operations": [{"schema": "main", "table": "items", "values": {"id": 1}}]})",
       "operation is required"},
      {"tx_upper_case", "db_transaction",
       R"({"operations": [{"schema": "main", "table": "items", "operation": "INSERT", "values": {"id": 1}}]})",
       "unsupported transaction operation INSERT"},
      {"tx_table_first", "db_transaction",
       R"({"operations": [{"schema": "main", "table": "gone", "operation": "upsert"}]})",
       "unknown table main.gone; call db_refresh_schema if it was created recently"},
      {"tx_second_of_three", "db_transaction",
       R"({"operations": [
           {"schema": "main", "table": "items", "operation": "insert", "values": {"id": 50, "name": "n"}},
           {"schema": "main", "table": "items", "operation": "delete"},
           {"schema": "main", "table": "notes", "operation": "insert", "values": {"id": 1, "body": "b"}}]})",
       "empty filters require allow_all=true"},
      {"tx_updates_not_read", "db_transaction",
       R"({"operations": [{"schema": "main", "table": "items", "operation": "update",
                           "updates": [{"values": {"name": "x"}, "filters": {"id": 1}}]}]})",
       "values must be object"},

      // which check comes first when several fail
      {"tool_name_before_arguments", "DB_SELECT", "null", "unknown tool: DB_SELECT"},
      {"select_schema_first", "db_select", R"({"columns": null, "order_by": 1})",
       "schema is required"},
      {"select_table_before_columns", "db_select",
       R"({"schema": "main", "table": "nope", "columns": null})",
       "unknown table main.nope; call db_refresh_schema if it was created recently"},
      {"select_columns_before_filters", "db_select",
       R"({"schema": "main", "table": "items", "columns": [], "filters": {"zz": 1}})",
       "columns cannot be empty"},
      {"select_column_check_before_filters", "db_select",
       R"({"schema": "main", "table": "items", "columns": ["zz"], "filters": {"yy": 1}})",
       "unknown column zz on main.items"},
      {"select_filters_before_order_by", "db_select",
       R"({"schema": "main", "table": "items", "filters": {"id": {"in": 1}}, "order_by": null})",
       "in must be an array"},
      {"select_order_item_column_before_next_item", "db_select",
       R"({"schema": "main", "table": "items", "order_by": [{"column": "zz"}, {"direction": "asc"}]})",
       "unknown column zz on main.items"},
      {"select_order_item_column_before_its_direction", "db_select",
       R"({"schema": "main", "table": "items", "order_by": [{"column": "zz", "direction": "up"}]})",
       "unknown column zz on main.items"},
      {"select_direction_before_next_item", "db_select",
       R"({"schema": "main", "table": "items", "order_by": [{"column": "id", "direction": "up"}, {}]})",
       "direction must be asc or desc"},
      {"select_items_then_missing_column", "db_select",
       R"({"schema": "main", "table": "items", "order_by": [{"column": "id"}, {"column": 1}]})",
       "order_by.column required"},
      {"insert_table_before_rows", "db_insert",
       R"({"schema": "main", "table": "nope", "values": [1]})",
       "unknown table main.nope; call db_refresh_schema if it was created recently"},
      {"insert_row_shapes_before_stored_values", "db_insert",
       R"({"schema": "main", "table": "items", "rows": [{"id": 0.5}, {"id": 1, "name": "x"}]})",
       "all batch rows must have the same columns in the same order"},
      {"insert_stored_value", "db_insert",
       R"({"schema": "main", "table": "items", "rows": [{"id": 1}, {"id": 0.5}]})",
       "integer column id cannot hold the number 0.5 exactly"},
      {"update_values_before_filters", "db_update",
       R"({"schema": "main", "table": "items", "values": {}, "filters": {"zz": 1}})",
       "values cannot be empty"},
      {"update_stored_value_before_filters", "db_update",
       R"({"schema": "main", "table": "items", "values": {"id": 0.5}, "filters": {"zz": 1}})",
       "integer column id cannot hold the number 0.5 exactly"},
      {"update_first_entry_before_second", "db_update",
       R"({"schema": "main", "table": "items", "updates": [{"values": {"zz": 1}}, {"values": []}]})",
       "unknown column zz on main.items"},
      {"delete_filters_checked", "db_delete",
       R"({"schema": "main", "table": "items", "filters": {"zz": 1}, "allow_all": "yes"})",
       "unknown column zz on main.items"},
      {"tx_first_operation_before_second", "db_transaction",
       R"({"operations": [{"schema": "main", "table": "gone", "operation": "insert"}, {"operation": "x"}]})",
       "unknown table main.gone; call db_refresh_schema if it was created recently"},
      {"tx_kind_before_rows", "db_transaction",
       R"({"operations": [{"schema": "main", "table": "items", "operation": "merge", "values": [1]}]})",
       "unsupported transaction operation merge"},
      {"tx_insert_rows", "db_transaction",
       R"({"operations": [{"schema": "main", "table": "items", "operation": "insert", "rows": "x"}]})",
       "values or rows is required"},
  };

  const mcp::AppState state = state_of(Backend::Sqlite);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(plan_of(state, tc.tool, tc.args), "error: " + std::string(tc.message));
  }
}

}  // namespace
