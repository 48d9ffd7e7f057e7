// A catalog gone stale: another client changes a table while quarrow still
// holds the catalog it read at start-up. Every call on the stale catalog
// either fails with the database's own error, changing nothing, or answers
// and changes exactly what it does on a quarrow started after the change;
// after db_refresh_schema every call does the latter. The rows are read
// back through the backend's own client after each call.

#include "tools_fixture.hpp"

namespace {

using tools_e2e::Kind;

constexpr std::string_view create_orders =
    "CREATE TABLE {S}.orders (id integer PRIMARY KEY, note varchar(20) NOT NULL, "
    "archived varchar(20) DEFAULT 'no', qty integer DEFAULT 0);"
    "INSERT INTO {S}.orders (id, note, archived, qty) VALUES "
    "(1, 'a', 'no', 5), (2, 'b', 'no', 7), (3, 'c', 'yes', 9)";

constexpr std::string_view read_orders = "SELECT * FROM {S}.orders ORDER BY id";

// One change made behind quarrow's back, and the rows the table holds after
// it, put back before every call.
struct Change {
  std::string_view name;
  struct {
    std::string_view sqlite, postgres, mysql;
  } alter;
  std::string_view reset;  // empty: there is no table to fill
  // On SQLite the rows a select or an insert answers are laid out by the
  // catalog: until the catalog is read again, this column, renamed, is left
  // out. The rows and every other value are as on a fresh catalog.
  std::string_view sqlite_laid_out_by_catalog = {};
  // On SQLite a select that reads this column, now of a type read another
  // way, fails with this error ({s}: the schema) until the catalog is read
  // again; the answer of an insert still reads it by its old type.
  std::string_view sqlite_retyped = {}, sqlite_retyped_error = {};
};

constexpr std::string_view drop_column = "ALTER TABLE {S}.orders DROP COLUMN archived";
constexpr std::string_view rename_column = "ALTER TABLE {S}.orders RENAME COLUMN archived TO state";
constexpr std::string_view drop_table = "DROP TABLE {S}.orders";

const Change column_dropped = {
    "column_dropped",
    {drop_column, drop_column, drop_column},
    "DELETE FROM {S}.orders; INSERT INTO {S}.orders (id, note, qty) VALUES "
    "(1, 'a', 5), (2, 'b', 7), (3, 'c', 9)"};
const Change column_renamed = {
    "column_renamed",
    {rename_column, rename_column, rename_column},
    "DELETE FROM {S}.orders; INSERT INTO {S}.orders (id, note, state, qty) VALUES "
    "(1, 'a', 'no', 5), (2, 'b', 'no', 7), (3, 'c', 'yes', 9)",
    "state"};
// qty becomes text; SQLite cannot change a column's type in place, so the
// table is made again.
const Change column_type_changed = {
    "column_type_changed",
    {.sqlite = "CREATE TABLE {S}.orders_new (id integer PRIMARY KEY, note varchar(20) NOT NULL, "
               "archived varchar(20) DEFAULT 'no', qty varchar(20) DEFAULT '0');"
               "INSERT INTO {S}.orders_new SELECT * FROM {S}.orders;"
               "DROP TABLE {S}.orders;"
               "ALTER TABLE {S}.orders_new RENAME TO orders",
     .postgres = "ALTER TABLE {S}.orders ALTER COLUMN qty TYPE varchar(20)",
     .mysql = "ALTER TABLE {S}.orders MODIFY qty varchar(20) DEFAULT '0'"},
    "DELETE FROM {S}.orders; INSERT INTO {S}.orders (id, note, archived, qty) VALUES "
    "(1, 'a', 'no', '5'), (2, 'b', 'no', '7'), (3, 'c', 'yes', 'lots')",
    {},
    "qty",
    "column qty of {s}.orders changed type since the catalog was read; call db_refresh_schema"};
const Change table_dropped = {"table_dropped", {drop_table, drop_table, drop_table}, ""};

// Calls that name the changed column or table, or only what stayed.
struct Call {
  std::string_view name, tool, arguments;
};

const Call calls[] = {
    {"select_all", "db_select", R"({"schema": "{s}", "table": "orders"})"},
    {"select_columns", "db_select",
     R"({"schema": "{s}", "table": "orders", "columns": ["id", "archived"]})"},
    {"select_kept_columns", "db_select",
     R"({"schema": "{s}", "table": "orders", "columns": ["id", "note", "qty"]})"},
    {"select_filter_eq", "db_select",
     R"({"schema": "{s}", "table": "orders", "columns": ["id"], "filters": {"archived": "archived"}})"},
    {"select_filter_qty", "db_select",
     R"({"schema": "{s}", "table": "orders", "columns": ["id"], "filters": {"qty": {"in": [5, 9]}}})"},
    {"select_order_by", "db_select",
     R"({"schema": "{s}", "table": "orders", "columns": ["id"],
         "order_by": [{"column": "archived", "direction": "desc"}, {"column": "id", "direction": "desc"}]})"},
    {"select_order_by_qty", "db_select",
     R"({"schema": "{s}", "table": "orders", "columns": ["id"], "order_by": [{"column": "qty", "direction": "desc"}]})"},
    {"insert_changed", "db_insert",
     R"({"schema": "{s}", "table": "orders", "values": {"id": 4, "note": "d", "archived": "no", "qty": 11}})"},
    {"insert_kept", "db_insert",
     R"({"schema": "{s}", "table": "orders", "values": {"id": 4, "note": "d"}})"},
    {"insert_rows", "db_insert",
     R"({"schema": "{s}", "table": "orders", "rows": [{"id": 4, "note": "d", "qty": 11}, {"id": 5, "note": "e", "qty": 12}]})"},
    {"update_set_changed", "db_update",
     R"({"schema": "{s}", "table": "orders", "values": {"archived": "gone"}, "filters": {"id": 1}})"},
    {"update_filter_eq", "db_update",
     R"({"schema": "{s}", "table": "orders", "values": {"note": "z"}, "filters": {"archived": "archived"}})"},
    {"update_qty", "db_update",
     R"({"schema": "{s}", "table": "orders", "values": {"qty": 12}, "filters": {"qty": 5}})"},
    {"update_batch", "db_update",
     R"({"schema": "{s}", "table": "orders", "updates": [
          {"values": {"note": "y"}, "filters": {"id": 1}},
          {"values": {"note": "z"}, "filters": {"archived": "archived"}}]})"},
    {"update_batch_kept", "db_update",
     R"({"schema": "{s}", "table": "orders", "updates": [
          {"values": {"note": "y"}, "filters": {"id": 1}},
          {"values": {"note": "z"}, "filters": {"id": {"gt": 1}}}]})"},
    {"delete_filter_eq", "db_delete",
     R"({"schema": "{s}", "table": "orders", "filters": {"archived": "archived"}})"},
    {"delete_filter_ne", "db_delete",
     R"({"schema": "{s}", "table": "orders", "filters": {"archived": {"ne": "no"}}})"},
    {"delete_filter_qty", "db_delete",
     R"({"schema": "{s}", "table": "orders", "filters": {"qty": {"lt": 8}}})"},
    {"transaction", "db_transaction",
     R"({"operations": [
          {"operation": "delete", "schema": "{s}", "table": "orders", "filters": {"id": 1}},
          {"operation": "update", "schema": "{s}", "table": "orders", "values": {"note": "z"},
           "filters": {"archived": {"ne": "no"}}}]})"},
    {"transaction_kept", "db_transaction",
     R"({"operations": [
          {"operation": "insert", "schema": "{s}", "table": "orders", "values": {"id": 4, "note": "d"}},
          {"operation": "delete", "schema": "{s}", "table": "orders", "filters": {"id": 1}}]})"},
};

// What one call answered and the rows it left.
struct Seen {
  tools_e2e::ToolOutcome outcome;
  std::string rows;
};

// `content` without `key` in each of its rows.
json::Value without(json::Value content, std::string_view key) {
  if (json::Object* object = content.if_object()) {
    auto rows = object->find("rows");
    if (rows != object->end() && rows->second.if_array() != nullptr) {
      for (json::Value& row : *rows->second.if_array()) {
        if (json::Object* r = row.if_object()) r->erase(key);
      }
    }
  }
  return content;
}

class tools_stale : public tools_e2e::ToolsTest {
 protected:
  // Every call on the original table (so that the statements are prepared
  // and kept before the change), the change, every call on the stale
  // catalog, every call after db_refresh_schema, and every call on a quarrow
  // started anew, which the other two are held to. The table is filled again
  // after each call that may have changed it.
  void run(const Change& change) {
    sql(create_orders);
    start();
    for (const Call& c : calls) call(c.tool, c.arguments);
    std::string alter(kind() == Kind::Sqlite     ? change.alter.sqlite
                      : kind() == Kind::Postgres ? change.alter.postgres
                                                 : change.alter.mysql);
    if (!change.reset.empty()) alter += ";" + std::string(change.reset);
    sql(alter);
    const std::string before = change.reset.empty() ? "" : sql_rows(read_orders);

    std::vector<Seen> stale;
    for (const Call& c : calls) stale.push_back(seen(change, c, true));
    ok("db_refresh_schema", "{}");
    std::vector<Seen> refreshed;
    for (const Call& c : calls) refreshed.push_back(seen(change, c, false));
    start();
    for (std::size_t i = 0; i < std::size(calls); ++i) {
      const Call& c = calls[i];
      SCOPED_TRACE(std::string(c.name));
      const Seen fresh = seen(change, c, false);
      const Seen& s = stale[i];
      EXPECT_EQ(json::write(refreshed[i].outcome.content), json::write(fresh.outcome.content))
          << "after db_refresh_schema";
      EXPECT_EQ(refreshed[i].rows, fresh.rows) << "after db_refresh_schema";
      // A select leaves the rows as they were; a write, as on a fresh catalog.
      const bool select = c.tool == "db_select";
      if (s.outcome.is_error) {
        const json::Value* message = s.outcome.content.find("error");
        ASSERT_NE(message, nullptr) << json::write(s.outcome.content);
        const std::string retyped =
            tools_e2e::replace_all(std::string(change.sqlite_retyped_error), "{s}", schema());
        const bool retyped_read = kind() == Kind::Sqlite && select &&
                                  !change.sqlite_retyped_error.empty() &&
                                  *message->if_string() == retyped;
        EXPECT_TRUE(message->if_string()->starts_with("error returned from database: ") ||
                    retyped_read)
            << json::write(s.outcome.content);
        EXPECT_EQ(s.rows, before);
        continue;
      }
      EXPECT_EQ(s.rows, select ? before : fresh.rows);
      const bool insert = c.tool == "db_insert";
      const std::string_view differs = !change.sqlite_laid_out_by_catalog.empty()
                                           ? change.sqlite_laid_out_by_catalog
                                       : insert ? change.sqlite_retyped
                                                : std::string_view();
      if (kind() == Kind::Sqlite && (select || insert) && !differs.empty()) {
        EXPECT_EQ(json::write(without(s.outcome.content, differs)),
                  json::write(without(fresh.outcome.content, differs)));
      } else {
        EXPECT_EQ(json::write(s.outcome.content), json::write(fresh.outcome.content));
      }
    }
  }

 private:
  // One call, then the rows it left read back and the table filled again;
  // after a select only when `always`.
  Seen seen(const Change& change, const Call& c, bool always) {
    Seen s{call(c.tool, c.arguments), ""};
    if (!change.reset.empty() && (always || c.tool != "db_select")) {
      s.rows = sql_rows(std::string(read_orders) + ";" + std::string(change.reset));
    }
    return s;
  }
};

TEST_P(tools_stale, column_dropped) { run(column_dropped); }
TEST_P(tools_stale, column_renamed) { run(column_renamed); }
TEST_P(tools_stale, column_type_changed) { run(column_type_changed); }
TEST_P(tools_stale, table_dropped) { run(table_dropped); }

TOOLS_E2E_BACKENDS(tools_stale);

}  // namespace
