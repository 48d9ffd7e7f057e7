// db_insert, db_update, db_delete and db_transaction through HTTP on every
// backend: outputs as exact JSON, and batches that are applied whole or not
// at all.

#include "tools_fixture.hpp"

namespace {

using tools_e2e::J;
using tools_e2e::Kind;

// The tests send write requests to two small tables and compare the parsed replies with expected
// JSON, then mostly read the table back with db_select to see what was really stored. SetUp
// creates the tables, seed() adds three known people and people() takes the snapshot used to show
// that a refused or rolled-back request changed nothing. Where backends differ, expect() holds the
// common answer first and the exceptions by backend after it; a plain J() means the same answer
// everywhere.
class tools_write : public tools_e2e::ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    // In people the database fills in id on all three backends, so the tests leave it out and
    // count on 1, 2, 3. In codes the key is text that the request must supply, which is what the
    // tests of echoed keys need.
    create_tables({
        .sqlite = "CREATE TABLE {S}.people (id INTEGER PRIMARY KEY, name TEXT NOT NULL, "
                  "age INTEGER, meta JSON, raw BLOB, active BOOLEAN);"
                  "CREATE TABLE {S}.codes (code TEXT PRIMARY KEY, label TEXT)",
        .postgres = "CREATE TABLE {S}.people (id serial PRIMARY KEY, name text NOT NULL, "
                    "age integer, meta jsonb, raw bytea, active boolean);"
                    "CREATE TABLE {S}.codes (code varchar(10) PRIMARY KEY, label text)",
        .mysql = "CREATE TABLE {S}.people (id int AUTO_INCREMENT PRIMARY KEY, "
                 "name varchar(100) NOT NULL, age int, meta json, raw blob, active boolean);"
                 "CREATE TABLE {S}.codes (code varchar(10) PRIMARY KEY, label text)",
    });
  }

  // Ann (1), Bob (2) and Cy (3).
  void seed() {
    ok("db_insert",
       R"({"schema": "{s}", "table": "people", "values": {"name": "Ann", "age": 30}})");
    // Cy's null age matters later: a comparison such as age >= 35 does not match it, so Cy
    // survives the filtered delete in update_and_delete.
    ok("db_insert",
       R"({"schema": "{s}", "table": "people", "rows": [{"name": "Bob", "age": 40}, {"name": "Cy", "age": null}]})");
  }

  // (id, name, age) of every person, by id.
  json::Value people() {
    // The order by id makes two snapshots comparable. Only these three columns are compared, so a
    // change to active, meta or raw does not show here.
    return ok("db_select", R"({"schema": "{s}", "table": "people", "columns": ["id", "name", "age"],
                               "order_by": [{"column": "id"}]})");
  }
};

TEST_P(tools_write, insert_reports_rows_ids_and_counts) {
  // "hi" is the bytes 68 69: Base64 gives aGk=, PostgreSQL writes \x6869. The number 2.50 is
  // expected with its last zero. MySQL sends no row back from an insert, so its answer holds just
  // the generated id.
  EXPECT_EQ(
      ok("db_insert", R"({"schema": "{s}", "table": "people", "values":
                   {"name": "Ann", "age": 30, "meta": {"b": [1, 2.50], "a": null}, "raw": "hi", "active": true}})"),
      expect(
          R"({"rows": [{"active": true, "age": 30, "id": 1, "meta": {"a": null, "b": [1, 2.50]},
                                 "name": "Ann", "raw": "aGk="}], "rows_affected": 1})",
          {{Kind::Postgres,
            R"({"rows": [{"active": true, "age": 30, "id": 1, "meta": {"a": null, "b": [1, 2.50]},
                                 "name": "Ann", "raw": "\\x6869"}], "rows_affected": 1})"},
           {Kind::MySql, R"({"last_insert_id": 1, "rows": [{"id": 1}], "rows_affected": 1})"}}));

  // The second row names its keys in the other order and is still accepted; what insert_errors
  // sees refused is a differing set of keys. Columns not given come back as null. On MySQL several
  // generated ids are not reported at all, only the count.
  EXPECT_EQ(
      ok("db_insert",
         R"({"schema": "{s}", "table": "people", "rows": [{"name": "Bob", "age": 40}, {"age": null, "name": "Cy"}]})"),
      expect(
          R"({"rows": [{"active": null, "age": 40, "id": 2, "meta": null, "name": "Bob", "raw": null},
                                {"active": null, "age": null, "id": 3, "meta": null, "name": "Cy", "raw": null}],
                       "rows_affected": 2})",
          {{Kind::MySql, R"({"rows_affected": 2})"}}));

  // Read back through db_select: JSON stays JSON, bytes come back as the
  // backend writes them.
  EXPECT_EQ(
      ok("db_select", R"({"schema": "{s}", "table": "people", "filters": {"id": 1}})"),
      expect(
          R"({"count": 1, "rows": [{"active": true, "age": 30, "id": 1, "meta": {"a": null, "b": [1, 2.50]},
                                             "name": "Ann", "raw": "aGk="}]})",
          {{Kind::Postgres, R"({"count": 1, "rows": [{"active": true, "age": 30, "id": 1,
                                             "meta": {"a": null, "b": [1, 2.50]}, "name": "Ann", "raw": "\\x6869"}]})"},
           {Kind::MySql,
            R"({"count": 1, "rows": [{"active": 1, "age": 30, "id": 1, "meta": {"a": null, "b": [1, 2.50]},
                                             "name": "Ann", "raw": "aGk="}]})"}}));
}

// Without rows from the database, the keys the request gave are echoed.
TEST_P(tools_write, insert_echoes_given_primary_keys) {
  EXPECT_EQ(ok("db_insert",
               R"({"schema": "{s}", "table": "codes", "values": {"code": "A1", "label": "x"}})"),
            expect(R"({"rows": [{"code": "A1", "label": "x"}], "rows_affected": 1})",
                   {{Kind::MySql, R"({"rows": [{"code": "A1"}], "rows_affected": 1})"}}));
  // Unlike the batch into people, this one reports its keys on MySQL too, because the request
  // itself gave a code for each row. The label was not sent, so the other backends show it as
  // null.
  EXPECT_EQ(
      ok("db_insert",
         R"({"schema": "{s}", "table": "codes", "rows": [{"code": "B2"}, {"code": "C3"}]})"),
      expect(
          R"({"rows": [{"code": "B2", "label": null}, {"code": "C3", "label": null}], "rows_affected": 2})",
          {{Kind::MySql, R"({"rows": [{"code": "B2"}, {"code": "C3"}], "rows_affected": 2})"}}));
}

// The SQLite catalog does not list a generated column: the inserted row
// leaves it out, as a select does, and the columns after it keep their names.
TEST_P(tools_write, insert_names_the_columns_after_a_generated_one) {
  // The generated column b sits between a and c on purpose. If values were paired by position with
  // a column list that lacks b, the 6 computed for b would be reported under the name c.
  sql(kind() == Kind::Sqlite ? "CREATE TABLE {S}.measures (id INTEGER PRIMARY KEY, a INTEGER, "
                               "b INTEGER GENERATED ALWAYS AS (a * 2), c TEXT)"
      : kind() == Kind::Postgres
          ? "CREATE TABLE {S}.measures (id integer PRIMARY KEY, a integer, "
            "b integer GENERATED ALWAYS AS (a * 2) STORED, c text)"
          : "CREATE TABLE {S}.measures (id int PRIMARY KEY, a int, b int AS (a * 2), c text)");
  // With a = 3 the database computes b = 6. PostgreSQL reports it, SQLite leaves b out but must
  // still give c its "x", and MySQL echoes the given key alone.
  EXPECT_EQ(
      ok("db_insert",
         R"({"schema": "{s}", "table": "measures", "values": {"id": 1, "a": 3, "c": "x"}})"),
      expect(R"({"rows": [{"a": 3, "b": 6, "c": "x", "id": 1}], "rows_affected": 1})",
             {{Kind::Sqlite, R"({"rows": [{"a": 3, "c": "x", "id": 1}], "rows_affected": 1})"},
              {Kind::MySql, R"({"rows": [{"id": 1}], "rows_affected": 1})"}}));
  // Reading c by itself shows that "x" was stored in the right column, whatever the insert
  // reported.
  EXPECT_EQ(ok("db_select", R"({"schema": "{s}", "table": "measures", "columns": ["c"]})"),
            J(R"({"count": 1, "rows": [{"c": "x"}]})"));
}

TEST_P(tools_write, insert_errors) {
  struct Case {
    std::string_view name, arguments, message;
  };
  // In mixed_keys the second row has an age that the first lacks. In unknown_column the table does
  // have age, so the case shows that column names must match in upper and lower case too.
  const Case cases[] = {
      {"no_rows", R"({"schema": "{s}", "table": "people", "rows": []})", "rows cannot be empty"},
      {"empty_row", R"({"schema": "{s}", "table": "people", "rows": [{}]})",
       "insert row cannot be empty"},
      {"neither", R"({"schema": "{s}", "table": "people"})", "values or rows is required"},
      {"mixed_keys",
       R"({"schema": "{s}", "table": "people", "rows": [{"name": "a"}, {"name": "b", "age": 1}]})",
       "all batch rows must have the same columns in the same order"},
      {"unknown_column",
       R"({"schema": "{s}", "table": "people", "values": {"name": "a", "Age": 1}})",
       "unknown column Age on {s}.people"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The plain message is written as a JSON string and parsed again, so that both sides are JSON
    // values and the expected text can go through expect(), which the message naming {s}.people
    // needs.
    EXPECT_EQ(J(json::write(json::Value(error("db_insert", tc.arguments)))),
              expect(json::write(json::Value(std::string(tc.message)))));
  }
  // A constraint failure comes from the database and inserts nothing.
  const std::string message =
      error("db_insert",
            R"({"schema": "{s}", "table": "people", "rows": [{"name": "ok"}, {"name": null}]})");
  // The wording belongs to each database, so the test asks only that there is a message. The first
  // row would be valid alone; the count of 0 below shows that it was not kept, and that the
  // refused cases above left nothing either.
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(people(), J(R"({"count": 0, "rows": []})"));
}

// A number that an integer column cannot hold exactly is refused, and nothing
// is stored, so no later answer can show a number other than the one sent.
// MariaDB stores and reports its own rounding consistently and is left out.
TEST_P(tools_write, integer_columns_refuse_numbers_they_cannot_hold) {
  if (kind() == Kind::MySql) GTEST_SKIP() << "MariaDB rounds such values itself";
  // The loop updates ids 1 and 2, so these rows must exist; otherwise an update could match
  // nothing and the final listing would prove little.
  seed();
  // 0.1, 2.5 and 5e-324 have a fraction, 1e308 is far too large, 18446744073709551616 is 2 to the
  // 64th, and -9223372036854775809 is one below the smallest signed 64-bit integer.
  const std::string_view numbers[] = {
      "0.1", "1e308", "18446744073709551616", "5e-324", "-9223372036854775809", "2.5"};
  for (std::string_view n : numbers) {
    SCOPED_TRACE(n);
    // The number is pasted in as text. Passing it through a C++ double first would already round
    // some of these values before the tool saw them.
    const std::string insert =
        R"({"schema": "{s}", "table": "people", "values": {"name": "N", "age": )" + std::string(n) +
        "}}";
    const std::string update = R"({"schema": "{s}", "table": "people", "values": {"age": )" +
                               std::string(n) + R"(}, "filters": {"id": 1}})";
    // Each route has its own target: the insert would add a person N, the plain update would
    // change id 1 and the transaction id 2. A value that slips through therefore shows in the
    // final listing.
    const std::string transaction =
        R"({"operations": [{"operation": "update", "schema": "{s}", "table": "people",
        "values": {"age": )" +
        std::string(n) + R"(}, "filters": {"id": 2}}]})";
    const std::string inserted = error("db_insert", insert);
    const std::string updated = error("db_update", update);
    const std::string in_transaction = error("db_transaction", transaction);
    if (kind() == Kind::Sqlite) {
      // The message repeats the number as it was sent, so 1e308 must appear as 1e308 and not as a
      // long row of digits.
      const std::string message =
          "integer column age cannot hold the number " + std::string(n) + " exactly";
      EXPECT_EQ(inserted, message);
      EXPECT_EQ(updated, message);
      EXPECT_EQ(in_transaction, message);
    } else {
      // On PostgreSQL the wording is not fixed here, only that all three routes fail.
      EXPECT_FALSE(inserted.empty());
      EXPECT_FALSE(updated.empty());
      EXPECT_FALSE(in_transaction.empty());
    }
  }
  // On SQLite an integer written with a fraction or an exponent is the same
  // number, and is taken.
  if (kind() == Kind::Sqlite) {
    // 1.2e1 is 12. It goes to Cy, whose age was null, so the final listing shows 12 on SQLite and
    // still null on PostgreSQL, where this step is not run.
    EXPECT_EQ(
        ok("db_update",
           R"({"schema": "{s}", "table": "people", "values": {"age": 1.2e1}, "filters": {"id": 3}})"),
        J(R"({"rows_affected": 1})"));
  }
  // A count of 3 shows that none of the six inserts was kept, and the ages 30 and 40 that no
  // refused update was.
  EXPECT_EQ(
      people(),
      expect(
          R"({"count": 3, "rows": [{"age": 30, "id": 1, "name": "Ann"}, {"age": 40, "id": 2, "name": "Bob"},
                                                      {"age": 12, "id": 3, "name": "Cy"}]})",
          {{Kind::Postgres, R"({"count": 3, "rows": [{"age": 30, "id": 1, "name": "Ann"},
                                  {"age": 40, "id": 2, "name": "Bob"}, {"age": null, "id": 3, "name": "Cy"}]})"}}));
}

TEST_P(tools_write, update_and_delete) {
  seed();
  EXPECT_EQ(
      ok("db_update",
         R"({"schema": "{s}", "table": "people", "values": {"age": 31}, "filters": {"name": "Ann"}})"),
      J(R"({"rows_affected": 1})"));
  // A filter that matches no row is a success with a count of 0, not an error.
  EXPECT_EQ(
      ok("db_update",
         R"({"schema": "{s}", "table": "people", "values": {"age": 1}, "filters": {"id": 99}})"),
      J(R"({"rows_affected": 0})"));
  EXPECT_EQ(error("db_update", R"({"schema": "{s}", "table": "people", "values": {"age": 1}})"),
            "empty filters require allow_all=true");
  // The string "true" does not count as the boolean true, so a loosely typed argument cannot open
  // the whole table to the update.
  EXPECT_EQ(
      error("db_update",
            R"({"schema": "{s}", "table": "people", "values": {"age": 1}, "allow_all": "true"})"),
      "empty filters require allow_all=true");
  // An empty filters object is treated like a missing one; both need allow_all.
  EXPECT_EQ(error("db_delete", R"({"schema": "{s}", "table": "people", "filters": {}})"),
            "empty filters require allow_all=true");
  // Only Ann's age has changed, from 30 to 31. The refused requests would have set every age to 1
  // or removed the rows.
  EXPECT_EQ(
      people(),
      J(R"({"count": 3, "rows": [{"age": 31, "id": 1, "name": "Ann"}, {"age": 40, "id": 2, "name": "Bob"},
                                                 {"age": null, "id": 3, "name": "Cy"}]})"));

  // The ages are now 31, 40 and null, so only Bob is deleted; a comparison with null is not true
  // in SQL.
  EXPECT_EQ(
      ok("db_delete", R"({"schema": "{s}", "table": "people", "filters": {"age": {"gte": 35}}})"),
      J(R"({"rows_affected": 1})"));
  // Ann and Cy are left, hence 2.
  EXPECT_EQ(ok("db_delete", R"({"schema": "{s}", "table": "people", "allow_all": true})"),
            J(R"({"rows_affected": 2})"));
  EXPECT_EQ(people(), J(R"({"count": 0, "rows": []})"));
}

// In the first batch the entry without filters changes all 3 rows, since active was null
// everywhere, and the second changes ids 1 and 2. That gives the counts 3 and 2 and the sum 5. The
// "table": "codes" inside the second entry has no effect.
TEST_P(tools_write, update_batches_are_atomic) {
  seed();
  // Entries inherit the top-level allow_all and all update the top-level table.
  EXPECT_EQ(ok("db_update", R"({"schema": "{s}", "table": "people", "allow_all": true, "updates": [
                                  {"values": {"active": false}},
                                  {"values": {"age": 99}, "filters": {"id": {"in": [1, 2]}}, "table": "codes"}]})"),
            J(R"({"operations": [3, 2], "rows_affected": 5})"));
  // Taken after the good batch, so the ages are 99, 99 and null. Each failing batch below must
  // leave exactly this.
  const json::Value before = people();

  // The second entry fails in the database: the first is rolled back.
  const std::string message =
      error("db_update", R"({"schema": "{s}", "table": "people", "updates": [
                                  {"values": {"age": 1}, "filters": {"id": 1}},
                                  {"values": {"name": null}, "filters": {"id": 2}}]})");
  // The name column refuses null, so the second entry fails. Had the first been kept, the age of
  // id 1 would now be 1 instead of 99.
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(people(), before);

  // A bad entry means nothing is sent at all.
  EXPECT_EQ(
      error("db_update", R"({"schema": "{s}", "table": "people", "allow_all": true, "updates": [
                                  {"values": {"age": 2}}, {"values": {"age": 3}, "allow_all": false}]})"),
      "empty filters require allow_all=true");
  // The second entry is the bare number 1. It is reported as an entry whose values are not an
  // object, and the valid entry before it is not run.
  EXPECT_EQ(
      error(
          "db_update",
          R"({"schema": "{s}", "table": "people", "updates": [{"values": {"age": 2}, "filters": {"id": 1}}, 1]})"),
      "values must be object");
  EXPECT_EQ(error("db_update", R"({"schema": "{s}", "table": "people", "updates": []})"),
            "updates cannot be empty");
  // One comparison covers the three refusals above: an age of 2 or 3 here would mean that an entry
  // ran before the whole list had been checked.
  EXPECT_EQ(people(), before);
}

TEST_P(tools_write, transaction_commits_or_rolls_back_as_a_whole) {
  seed();
  // The counts follow the order of the operations: 2 codes, then 1 insert, 1 update, 1 delete, and
  // 0 for a delete that matches nothing, 5 in all. The 0 does not stop the commit. The update
  // finds Dee only because it sees the insert made earlier in the same transaction.
  EXPECT_EQ(ok("db_transaction", R"({"operations": [
                  {"operation": "insert", "schema": "{s}", "table": "codes", "rows": [{"code": "X"}, {"code": "Y"}]},
                  {"operation": "insert", "schema": "{s}", "table": "people", "values": {"name": "Dee", "age": 5}},
                  {"operation": "update", "schema": "{s}", "table": "people", "values": {"age": 6}, "filters": {"name": "Dee"}},
                  {"operation": "delete", "schema": "{s}", "table": "people", "filters": {"name": "Cy"}},
                  {"operation": "delete", "schema": "{s}", "table": "codes", "filters": {"code": "nothing"}}]})"),
            J(R"({"committed": true, "operations": [2, 1, 1, 1, 0], "rows_affected": 5})"));
  const json::Value before = people();
  // Dee gets id 4 because the insert runs while Cy still holds 3. SQLite gives such a key the
  // highest id plus one, so deleting Cy first would make it 3 there.
  EXPECT_EQ(
      before,
      J(R"({"count": 3, "rows": [{"age": 30, "id": 1, "name": "Ann"}, {"age": 40, "id": 2, "name": "Bob"},
                                               {"age": 6, "id": 4, "name": "Dee"}]})"));

  // The second statement breaks the primary key: the first is undone.
  const std::string message = error("db_transaction", R"({"operations": [
                  {"operation": "insert", "schema": "{s}", "table": "codes", "values": {"code": "Z"}},
                  {"operation": "insert", "schema": "{s}", "table": "codes", "values": {"code": "X"}},
                  {"operation": "delete", "schema": "{s}", "table": "people", "allow_all": true}]})");
  // The third operation would empty people. The unchanged snapshot shows that it had no lasting
  // effect after the failure.
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(people(), before);
  // Z, from the first operation, must be gone, while X and Y from the earlier committed
  // transaction stay.
  EXPECT_EQ(
      ok("db_select",
         R"({"schema": "{s}", "table": "codes", "columns": ["code"], "order_by": [{"column": "code"}]})"),
      J(R"({"count": 2, "rows": [{"code": "X"}, {"code": "Y"}]})"));

  struct Case {
    std::string_view name, operations, message;
  };
  // The first case starts with a valid delete of everyone, so the last snapshot would show it if
  // operations ran before all were built. In table_before_operation both the operation and the
  // table are wrong, and the message shows that the table is looked up first.
  const Case cases[] = {
      {"second_fails_to_build", R"([
           {"operation": "delete", "schema": "{s}", "table": "people", "allow_all": true},
           {"operation": "delete", "schema": "{s}", "table": "people"},
           {"operation": "delete", "schema": "{s}", "table": "codes", "allow_all": true}])",
       "empty filters require allow_all=true"},
      {"upper_case",
       R"([{"operation": "INSERT", "schema": "{s}", "table": "people", "values": {"name": "q"}}])",
       "unsupported transaction operation INSERT"},
      {"table_before_operation", R"([{"operation": "merge", "schema": "{s}", "table": "ghosts"}])",
       "unknown table {s}.ghosts; call db_refresh_schema if it was created recently"},
      {"no_operation", R"([{"schema": "{s}", "table": "people", "values": {"name": "q"}}])",
       "operation is required"},
      {"empty", "[]", "operations cannot be empty"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(J(json::write(json::Value(error(
                  "db_transaction", R"({"operations": )" + std::string(tc.operations) + "}")))),
              expect(json::write(json::Value(std::string(tc.message)))));
  }
  // A missing list gets the message about its type, not the one for an empty list.
  EXPECT_EQ(error("db_transaction", "{}"), "operations must be array");
  // Comes after all the refused requests, so a single snapshot checks that none of them touched
  // people.
  EXPECT_EQ(people(), before);
}

// TEST_P only defines the tests; without an instantiation like this one GoogleTest would have no
// parameters to run them with.
TOOLS_E2E_BACKENDS(tools_write);

}  // namespace
