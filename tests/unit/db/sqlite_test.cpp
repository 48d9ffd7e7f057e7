/*
 * Runs the SQLite backend against real databases, in memory or in temporary files, and compares
 * rows, counts and error texts exactly. The tests open a pool with open_ok, run statements through
 * helpers that hand back their result directly, and describe the expected columns with table_of,
 * because a row is read by the declared types it is given and not by the stored values alone.
 * Tests about state kept on a connection limit the pool to one, so that successive statements meet
 * the same connection. The last test goes below the pool and drives sqlite3 statements itself.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include "support/waiting.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "blocking.hpp"
#include "db/sqlite/sqlite_connection.hpp"
#include "mcp/rpc.hpp"
#include "support/value_rows.hpp"

namespace {

using namespace std::chrono_literals;
using namespace testing_db;
using Clock = std::chrono::steady_clock;

// Unparsable text is recorded as a failure and a default value is returned, so the caller can go
// on without a check of its own.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// A failed open is recorded and a Database made from the backend alone is returned, since a
// function with a return value cannot use ASSERT. Statements run on it afterwards are follow-up
// failures; the first message tells the cause.
db::Database open_ok(const std::string& url, db::PoolSettings settings = {}) {
  auto db = db::Database::connect(url, settings);
  EXPECT_TRUE(db) << url << ": " << db.error().message;
  return db ? std::move(*db) : db::Database(db::Backend::Sqlite);
}

// A table description with the given (name, declared type) columns.
db::TableInfo table_of(std::string name, std::vector<std::pair<std::string, std::string>> columns) {
  // The schema is fixed to main, and each column is marked nullable and outside the primary key,
  // even where the real table says otherwise. The declared type fills both type fields. An empty
  // type stands for a column declared without one.
  db::TableInfo t{"main", std::move(name), {}};
  for (auto& [n, type] : columns) t.columns.push_back({n, type, type, true, false});
  return t;
}

using support::Gate;

// Keeps one pooled connection busy until released: an operation's
// completion runs while its job still holds the connection.
class Holder {
 public:
  // Returns only once the connection is really held: the completion signals the promise and then
  // blocks at the gate, and the constructor waits for that signal. A statement run after
  // construction therefore cannot get this connection.
  explicit Holder(const db::Database& db) {
    std::promise<void> holding;
    auto held = holding.get_future();
    // The job may still be leaving the gate after the holder is gone.
    db.fetch(stmt("SELECT 1"), {}, {}, *rows_,
             [gate = gate_, rows = rows_, h = std::move(holding)](Result<void>) mutable {
               // Must come before the wait at the gate. The other way round, the constructor would
               // wait for a signal that is sent only after the destructor opens the gate.
               h.set_value();
               gate->wait();
             });
    held.wait();
  }
  // Opens the gate but does not wait for the job to finish, so just after the scope ends the
  // connection may still be busy for a moment.
  ~Holder() { gate_->open(); }

 private:
  // Shared with the completion, which may still use the gate and the rows when this object is
  // destroyed.
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<mcp::RowsAnswer> rows_ = std::make_shared<mcp::RowsAnswer>();
};

TEST(sqlite_test, url_forms_and_modes) {
  TempDir dir;
  {
    // The database has to exist before the table of cases runs, because a URL without a mode does
    // not create a file. The inner scope ends this pool before the cases open the same file.
    auto seed = open_ok("sqlite:" + dir.file("existing.db") + "?mode=rwc");
    ASSERT_TRUE(execute(seed, stmt("CREATE TABLE t(a)")));
  }
  struct Case {
    std::string name, url, error;  // empty error: opens
  };
  // Without a mode the file is opened for reading and writing but must exist; only rwc creates it,
  // and not the directory above it. mode=memory accepts a path and leaves it unused. Mistakes in
  // the URL itself are reported with a different prefix from errors that SQLite returns.
  const Case cases[] = {
      {"plain_path", "sqlite:" + dir.file("existing.db"), ""},
      {"slashes", "sqlite://" + dir.file("existing.db"), ""},
      {"explicit_rw", "sqlite:" + dir.file("existing.db") + "?mode=rw", ""},
      {"read_only", "sqlite:" + dir.file("existing.db") + "?mode=ro", ""},
      {"missing_file", "sqlite:" + dir.file("missing.db"),
       "error returned from database: (code: 14) unable to open database file"},
      {"missing_file_read_only", "sqlite://" + dir.file("missing.db") + "?mode=ro",
       "error returned from database: (code: 14) unable to open database file"},
      {"missing_directory", "sqlite:" + dir.file("no/such.db") + "?mode=rwc",
       "error returned from database: (code: 14) unable to open database file"},
      {"created", "sqlite:" + dir.file("new.db") + "?mode=rwc", ""},
      {"percent_decoded", "sqlite:" + dir.file("with%20space.db") + "?mode=rwc", ""},
      {"memory", "sqlite::memory:", ""},
      {"memory_with_slashes", "sqlite://:memory:", ""},
      {"memory_mode", "sqlite:" + dir.file("ignored.db") + "?mode=memory", ""},
      {"unknown_mode", "sqlite:" + dir.file("existing.db") + "?mode=rwx",
       "invalid sqlite URL: unknown mode rwx"},
      {"unknown_parameter", "sqlite:" + dir.file("existing.db") + "?cache=shared",
       "invalid sqlite URL: unknown parameter cache"},
      {"bad_escape", "sqlite:" + dir.file("a%2.db"),
       "invalid sqlite URL: bad percent-encoding in the file name"},
      {"no_path", "sqlite:", "invalid sqlite URL: no database file named"},
      {"nul_in_path", "sqlite:" + dir.file("a%00b.db") + "?mode=rwc",
       "invalid sqlite URL: NUL in the file name"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto pool = db::Database::connect(tc.url);
    // The pool of a case lives until the end of its iteration, so no connection from one case is
    // open during the next.
    if (tc.error.empty()) {
      EXPECT_TRUE(pool) << pool.error().message;
    } else {
      ASSERT_FALSE(pool);
      EXPECT_EQ(pool.error().message, tc.error);
    }
  }
  // The names on disk show what the URLs meant: %20 became a space, the failed opens left no empty
  // file behind, and the path given with mode=memory was not created.
  EXPECT_TRUE(std::filesystem::exists(dir.file("new.db")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("with space.db")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing.db")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("ignored.db")));
}

TEST(sqlite_test, read_only_mode_refuses_writes) {
  TempDir dir;
  // The pool that creates the table is a temporary and is gone at the end of this statement,
  // before the file is opened again read-only. Opening succeeds in that mode; the refusal comes
  // from the write.
  ASSERT_TRUE(
      execute(open_ok("sqlite:" + dir.file("ro.db") + "?mode=rwc"), stmt("CREATE TABLE t(a)")));
  auto pool = open_ok("sqlite:" + dir.file("ro.db") + "?mode=ro");
  auto r = execute(pool, stmt("INSERT INTO t VALUES (1)"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "error returned from database: (code: 8) attempt to write a readonly database");
}

TEST(sqlite_test, memory_database_is_shared_by_the_pool) {
  db::PoolSettings settings;
  // Short enough for the 200 ms sleep further down to outlast it four times, so idle connections
  // are due to be closed before the last read.
  settings.idle_timeout = 50ms;
  auto pool = open_ok("sqlite::memory:", settings);
  ASSERT_TRUE(execute(pool, stmt("CREATE TABLE t(a INTEGER)")));
  ASSERT_TRUE(execute(pool, stmt("INSERT INTO t VALUES (?)", {json::Value(7)})));
  const auto t = table_of("t", {{"a", "INTEGER"}});
  {
    // With one connection held, the read runs on another one.
    Holder busy(pool);
    // Had the second connection opened a private memory database, this would fail with "no such
    // table". A pool limited to one connection would not do here, since the fetch would wait for
    // the holder.
    auto rows = fetch(pool, stmt("SELECT a FROM t"), t, {"a"});
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(json::write(json::Value(*rows)), R"([{"a":7}])");
  }
  // Every pooled connection idles out; the database stays.
  std::this_thread::sleep_for(200ms);
  auto rows = fetch(pool, stmt("SELECT a FROM t"), t, {"a"});
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(rows->size(), 1u);

  // Another pool has a database of its own.
  auto other = open_ok("sqlite::memory:");
  // The same URL names a separate database for each pool, so the table created above is unknown
  // here.
  auto missing = fetch(other, stmt("SELECT a FROM t"), t, {"a"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "error returned from database: (code: 1) no such table: t");
}

TEST(sqlite_test, catalog) {
  TempDir dir;
  db::PoolSettings one;  // ATTACH holds for one connection only
  one.max_connections = 1;
  auto pool = open_ok("sqlite:" + dir.file("cat.db") + "?mode=rwc", one);
  // The names carry both kinds of quote so that a query built without proper quoting would break
  // on them. The view v and the temporary table scratch must not appear in the result; of the
  // three names that begin with sqlite, the expected list holds sqlite itself and not sqlite1 or
  // SQLITEX.
  const char* ddl[] = {
      "CREATE TABLE users(id INTEGER PRIMARY KEY, name varchar(20) NOT NULL, blobby)",
      R"(CREATE TABLE "we""ird"("it's" TEXT, "x""y" int NOT NULL, PRIMARY KEY("x""y", "it's")))",
      R"(CREATE TABLE "it's"(a))",
      "CREATE TABLE sqlite(a)",
      "CREATE TABLE sqlite1(a)",
      "CREATE TABLE SQLITEX(a)",
      "CREATE VIEW v AS SELECT 1 AS one",
      "CREATE TEMP TABLE scratch(a)",
  };
  for (const char* sql : ddl) ASSERT_TRUE(execute(pool, stmt(sql))) << sql;
  // The path is bound as a parameter while the schema name is quoted in the text, with its inner
  // double quote doubled: "o""d'q" names the schema o"d'q.
  ASSERT_TRUE(execute(pool, stmt(R"(ATTACH DATABASE ? AS "o""d'q")", {dir.file("other.db")})));
  ASSERT_TRUE(execute(pool, stmt(R"(CREATE TABLE "o""d'q".t2(k INTEGER PRIMARY KEY))")));
  ASSERT_TRUE(execute(pool, stmt(R"(CREATE TABLE "o""d'q"."Q'r""s"(z))")));

  auto tables = inspect(pool);
  ASSERT_TRUE(tables) << tables.error().message;
  // Tables come by schema and then by name, with capital Q before small t, and columns in the
  // order declared. The last two fields are nullable and part of the primary key: users.id is a
  // key but was not declared NOT NULL, so it stays nullable, and both columns of the two-column
  // key are marked.
  const std::vector<db::TableInfo> expected = {
      {"main", "it's", {{"a", "", "", true, false}}},
      {"main", "sqlite", {{"a", "", "", true, false}}},
      {"main",
       "users",
       {{"id", "INTEGER", "INTEGER", true, true},
        {"name", "varchar(20)", "varchar(20)", false, false},
        {"blobby", "", "", true, false}}},
      // SQLite itself reports the standard type names (int) in upper case.
      {"main",
       "we\"ird",
       {{"it's", "TEXT", "TEXT", true, true}, {"x\"y", "INT", "INT", false, true}}},
      {"o\"d'q", "Q'r\"s", {{"z", "", "", true, false}}},
      {"o\"d'q", "t2", {{"k", "INTEGER", "INTEGER", true, true}}},
  };
  // Comparing the written JSON covers the fields that to_json emits and makes a mismatch readable
  // as text.
  auto as_json = [](const std::vector<db::TableInfo>& ts) {
    json::Array a;
    for (const auto& t : ts) a.push_back(t.to_json());
    return json::write(a);
  };
  EXPECT_EQ(as_json(*tables), as_json(expected));

  // A database without tables gives an empty list and not an error.
  auto empty = inspect(open_ok("sqlite::memory:"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(sqlite_test, values_are_bound_by_their_json_kind) {
  auto pool = open_ok("sqlite::memory:");
  ASSERT_TRUE(execute(pool, stmt("CREATE TABLE b(v)")));  // no type: stored as bound
  // Describes the two result columns of the query below, not the column v of the table; both
  // expressions yield text, so both are read as text.
  const auto described = table_of("b", {{"kind", "TEXT"}, {"text", "TEXT"}});
  struct Case {
    std::string name;
    json::Value value;
    std::string kind, text;
  };
  // The spelling of a number decides how it is bound. 1.0 and 1e2 are stored as real although they
  // are whole, and -0 is an integer and becomes 0. 18446744073709551616 is 2 to the 64th, too big
  // for any 64-bit integer, and is stored as a rounded real. Objects and arrays become compact
  // text with sorted keys, where 2.50 keeps its digits.
  const Case cases[] = {
      {"largest_int64", json::Value::number("9223372036854775807"), "integer",
       "9223372036854775807"},
      {"smallest_int64", json::Value::number("-9223372036854775808"), "integer",
       "-9223372036854775808"},
      {"minus_zero", json::Value::number("-0"), "integer", "0"},
      {"one_point_zero", json::Value::number("1.0"), "real", "1.0"},
      {"exponent", json::Value::number("1e2"), "real", "100.0"},
      {"beyond_uint64", json::Value::number("18446744073709551616"), "real",
       "1.84467440737096e+19"},
      {"string_of_digits", json::Value("42"), "text", "42"},
      {"true", json::Value(true), "integer", "1"},
      {"false", json::Value(false), "integer", "0"},
      {"null", json::Value(nullptr), "null", ""},
      {"object_sorted_compact", parse(R"({"b": 1, "a": [1, 2.50, true]})"), "text",
       R"({"a":[1,2.50,true],"b":1})"},
      {"array", parse(R"([ "x" , null ])"), "text", R"(["x",null])"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Empties the table so that the query after the insert has exactly one row to return.
    ASSERT_TRUE(execute(pool, stmt("DELETE FROM b")));
    auto stored = execute(pool, stmt("INSERT INTO b VALUES (?)", {tc.value}));
    ASSERT_TRUE(stored) << stored.error().message;
    // typeof shows the storage class that SQLite chose, which a decoded value alone would hide.
    // The coalesce turns NULL into an empty text, so the null case can use the same string fields
    // as the others.
    auto rows = fetch(pool, stmt("SELECT typeof(v), coalesce(CAST(v AS TEXT), '') FROM b"),
                      described, {"kind", "text"});
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0], json::Value(json::Object{{"kind", tc.kind}, {"text", tc.text}}));
  }
}

TEST(sqlite_test, numbers_without_an_exact_sqlite_form_are_refused) {
  auto pool = open_ok("sqlite::memory:");
  ASSERT_TRUE(execute(pool, stmt("CREATE TABLE b(v)")));
  struct Case {
    std::string name, number, error;
  };
  // The range refused for integers runs from 9223372036854775808, one above the largest int64, to
  // the largest uint64. These could be stored only by rounding, so they are errors; the next
  // number up is accepted as a real in the test above. 1e400 and -2e308 lie beyond the largest
  // double, about 1.8e308.
  const Case cases[] = {
      {"smallest_unsigned", "9223372036854775808",
       "integer 9223372036854775808 is out of range for SQLite (it has no unsigned 64-bit "
       "integers)"},
      {"largest_unsigned", "18446744073709551615",
       "integer 18446744073709551615 is out of range for SQLite (it has no unsigned 64-bit "
       "integers)"},
      {"beyond_double", "1e400", "number 1e400 is out of range for a double"},
      {"negative_beyond_double", "-2e308", "number -2e308 is out of range for a double"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = execute(pool, stmt("INSERT INTO b VALUES (?)", {json::Value::number(tc.number)}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, tc.error);
  }
  // Counts after the loop, so a single insert that got through in one of the cases would show.
  auto rows = fetch(pool, stmt("SELECT count(*) FROM b"), table_of("b", {{"n", "INTEGER"}}), {"n"});
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0], json::Value(json::Object{{"n", 0}})) << "nothing was stored";
}

TEST(sqlite_test, rows_are_decoded_by_declared_type) {
  auto pool = open_ok("sqlite::memory:");
  struct Case {
    std::string name, type, literal, expected;
  };
  // Two steps decide each result: SQLite converts the literal by the column's affinity when
  // storing it, then the reader accepts or rejects the stored class. REAL turns 2 into 2.0, but
  // DECIMAL keeps 5 an integer, which a double column reads as null. A text column given a blob
  // reads as an empty string. '12.50' keeps its digits under TEXT JSON, while plain json has
  // numeric affinity, stores 12.5 as a real and so reads as an empty text.
  const Case cases[] = {
      {"bool_two", "BOOLEAN", "2", "true"},
      {"bool_zero", "boolean", "0", "false"},
      {"bool_text", "BOOLEAN", "'yes'", "null"},
      {"bool_null", "BOOLEAN", "NULL", "null"},
      {"bigint", "BIGINT", "9223372036854775807", "9223372036854775807"},
      {"int_real_value", "INTEGER", "1.5", "null"},
      {"point_is_integer", "POINT", "3", "3"},
      {"real", "REAL", "2.5", "2.5"},
      {"real_whole", "DOUBLE PRECISION", "2", "2.0"},
      {"real_infinite", "REAL", "9e999", "null"},
      {"decimal_integer_unconverted", "DECIMAL(10,2)", "5", "null"},
      {"numeric_real", "NUMERIC", "0.1", "0.1"},
      {"no_type_text", "", "'hi'", R"("aGk=")"},
      {"no_type_empty_blob", "", "x''", R"("")"},
      {"no_type_integer", "", "5", "null"},
      {"blob", "BLOB", "x'00ff10'", R"("AP8Q")"},
      {"blob_null", "BLOB", "NULL", "null"},
      {"text", "TEXT", "'héllo'", R"("héllo")"},
      {"text_blob_unconverted", "TEXT", "x'6869'", R"("")"},
      {"varchar_number_as_text", "varchar(20)", "5", R"("5")"},
      {"datetime", "DATETIME", "'2024-01-02 03:04:05'", R"("2024-01-02 03:04:05")"},
      {"json_object", "JSON", R"('{"b":1,"a":[1,2.50]}')", R"({"a":[1,2.50],"b":1})"},
      {"json_not_json", "JSON", "'not json'", R"("not json")"},
      {"json_null", "JSON", "NULL", "null"},
      {"json_number_keeps_digits", "TEXT JSON", "'12.50'", "12.50"},
      {"json_affinity_turns_number_text_into_real", "json", "'12.50'", R"("")"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A table per case, c0, c1 and so on, because the declared type is part of CREATE TABLE. It
    // also gives the cases different SELECT texts.
    const std::string table = "c" + std::to_string(n++);
    ASSERT_TRUE(execute(pool, stmt("CREATE TABLE " + table + "(v " + tc.type + ")")));
    ASSERT_TRUE(execute(pool, stmt("INSERT INTO " + table + " VALUES (" + tc.literal + ")")));
    auto rows =
        fetch(pool, stmt("SELECT v FROM " + table), table_of(table, {{"v", tc.type}}), {"v"});
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(json::write((*rows)[0]), R"({"v":)" + tc.expected + "}");
  }
}

TEST(sqlite_test, names_label_columns_by_position) {
  auto pool = open_ok("sqlite::memory:");
  // The missing value depends on the declared type: b is text and reads as an empty string, c is
  // an integer and reads as null.
  const auto t = table_of("t", {{"a", "INTEGER"}, {"b", "TEXT"}, {"c", "INTEGER"}});
  // More names than result columns: missing positions read as failed.
  auto rows = fetch(pool, stmt("SELECT 1"), t, {"a", "b", "c"});
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(json::write(json::Value(*rows)), R"([{"a":1,"b":"","c":null}])");
  // A repeated name keeps the later column.
  rows = fetch(pool, stmt("SELECT 1, 2"), t, {"a", "a"});
  ASSERT_TRUE(rows);
  // Both columns are called a; the value 1 is dropped and the object has one member.
  EXPECT_EQ(json::write(json::Value(*rows)), R"([{"a":2}])");
  // A query that matches nothing succeeds with an empty list.
  rows = fetch(pool, stmt("SELECT 1 WHERE 0"), t, {"a"});
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST(sqlite_test, inserted_rows_read_like_selected_rows) {
  auto pool = open_ok("sqlite::memory:");
  ASSERT_TRUE(
      execute(pool, stmt("CREATE TABLE mix(id INTEGER PRIMARY KEY, d DECIMAL(10,2), t TEXT, "
                         "b BOOLEAN, r REAL, n, j JSON, i INTEGER)")));
  // Must repeat the declared types of CREATE TABLE above, because the inserted rows are read by
  // this description.
  const db::TableInfo mix = table_of("mix", {{"id", "INTEGER"},
                                             {"d", "DECIMAL(10,2)"},
                                             {"t", "TEXT"},
                                             {"b", "BOOLEAN"},
                                             {"r", "REAL"},
                                             {"n", ""},
                                             {"j", "JSON"},
                                             {"i", "INTEGER"}});
  // The select list the tools build for this table.
  const std::string select =
      R"(SELECT CAST("id" AS INTEGER) AS "id",CAST("d" AS REAL) AS "d",CAST("t" AS TEXT) AS "t",)"
      R"(CAST("b" AS INTEGER) AS "b",CAST("r" AS REAL) AS "r",CAST("n" AS BLOB) AS "n",)"
      R"(CAST("j" AS TEXT) AS "j",CAST("i" AS INTEGER) AS "i" FROM "main"."mix" WHERE "id" = ?)";
  // Names label result columns by position, so their order has to match the select list; both
  // follow the order of the table's columns.
  std::vector<std::string> names;
  for (const auto& c : mix.columns) names.push_back(c.name);

  struct Case {
    std::string name, values, expected;
  };
  // In the first case the stored classes are wrong for the columns, and the result is what the
  // CASTs of the select give. The integer 5 under DECIMAL becomes 5.0, the blob x'6869' becomes
  // "hi", 'yes' casts to 0 and so to false, 'abc' casts to 0, and 1.5 in the untyped column
  // becomes the bytes "1.5", which are MS41 in base64.
  const Case cases[] = {
      {"stored_classes_differ_from_declared_types",
       R"((1, 5, x'6869', 'yes', 5, 1.5, '{"a":1}', 'abc'))",
       R"({"b":false,"d":5.0,"i":0,"id":1,"j":{"a":1},"n":"MS41","r":5.0,"t":"hi"})"},
      {"stored_classes_match", R"((2, 2.5, 'x', 2, 0.5, x'00', 'oops', 12))",
       R"({"b":true,"d":2.5,"i":12,"id":2,"j":"oops","n":"AA==","r":0.5,"t":"x"})"},
      {"nulls", "(3, NULL, NULL, NULL, NULL, NULL, NULL, NULL)",
       R"({"b":null,"d":null,"i":null,"id":3,"j":null,"n":null,"r":null,"t":null})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // RETURNING * hands back the values as stored, without any CAST. The insert has to bring them
    // to the declared types itself to match what a later select shows.
    auto inserted = insert(pool, stmt("INSERT INTO mix VALUES " + tc.values + " RETURNING *"), mix);
    ASSERT_TRUE(inserted) << inserted.error().message;
    EXPECT_EQ(inserted->rows_affected, 1u);
    // The inserted row is reported through RETURNING, so no separate id is given.
    EXPECT_FALSE(inserted->last_insert_id);
    ASSERT_EQ(inserted->rows.size(), 1u);
    EXPECT_EQ(json::write(inserted->rows[0]), tc.expected);

    // The id read back from the inserted row is bound in the select, which ties the two reads to
    // the same stored row.
    auto id = inserted->rows[0].find("id");
    ASSERT_NE(id, nullptr);
    auto selected = fetch(pool, stmt(select, {*id}), mix, names);
    ASSERT_TRUE(selected) << selected.error().message;
    ASSERT_EQ(selected->size(), 1u);
    // Compares the two reads with each other, so they must agree even if the expected text above
    // were changed for both.
    EXPECT_EQ(inserted->rows[0], (*selected)[0]);
  }

  auto several =
      insert(pool, stmt("INSERT INTO mix(id, d) VALUES (10, 1), (11, 2) RETURNING *"), mix);
  ASSERT_TRUE(several) << several.error().message;
  EXPECT_EQ(several->rows_affected, 2u);
  ASSERT_EQ(several->rows.size(), 2u);
  // The second row has d given as the integer 2; reading it as 2.0 shows that the conversion
  // applies beyond the first row.
  EXPECT_EQ(json::write(*several->rows[1].find("d")), "2.0");

  // WHERE 0 makes the insert match nothing. The answer is then the count alone, with no list of
  // rows in its text.
  auto none = insert(pool, stmt("INSERT INTO mix(id) SELECT 99 WHERE 0 RETURNING *"), mix);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->text, R"({"rows_affected":0})");

  // The id 1 was stored by the first case above, so this test relies on that row still being
  // there. 1555 is SQLite's extended code for a primary key conflict.
  auto refused = insert(pool, stmt("INSERT INTO mix(id) VALUES (1) RETURNING *"), mix);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "error returned from database: (code: 1555) UNIQUE constraint failed: mix.id");
}

// Inserts on one connection into tables that take turns, whose catalog
// entries change (a declared type, a column more) or lag behind the table
// (a column added since): each insert reads its rows by the entry it names.
TEST(sqlite_test, inserted_rows_follow_the_table_entry_of_each_insert) {
  db::PoolSettings settings;
  // With one connection, anything kept from one insert is met by the next one, which is what the
  // order of the cases tries out.
  settings.max_connections = 1;
  auto pool = open_ok("sqlite::memory:", settings);
  ASSERT_TRUE(execute(pool, stmt("CREATE TABLE a(id INTEGER PRIMARY KEY, v DECIMAL)")));
  ASSERT_TRUE(execute(pool, stmt("CREATE TABLE b(id INTEGER PRIMARY KEY, w TEXT, x BLOB)")));
  const db::TableInfo a = table_of("a", {{"id", "INTEGER"}, {"v", "DECIMAL"}});
  const db::TableInfo a_as_text = table_of("a", {{"id", "INTEGER"}, {"v", "TEXT"}});
  const db::TableInfo b = table_of("b", {{"id", "INTEGER"}, {"w", "TEXT"}, {"x", "BLOB"}});
  // Describes table a after column z has been added. It is used first when it matches the table
  // and later when v has been dropped from it.
  const db::TableInfo a_wider =
      table_of("a", {{"id", "INTEGER"}, {"v", "DECIMAL"}, {"z", "INTEGER"}});
  struct Case {
    std::string name, sql;
    // A reference, so the table entries have to be declared before the cases and outlive them.
    const db::TableInfo& table;
    std::string expected;
  };
  // Order matters, because two entries are ALTER statements that change the table for those after
  // them. When the entry knows fewer columns than the row has, the extra one is left out: 9 in z
  // is not shown. After v is dropped the row is id and z, and 10 must appear under z, not under v,
  // which is the second name in the entry.
  const Case cases[] = {
      {"a", "INSERT INTO a VALUES (1, 5) RETURNING *", a, R"({"id":1,"v":5.0})"},
      {"a_again", "INSERT INTO a VALUES (2, 6) RETURNING *", a, R"({"id":2,"v":6.0})"},
      {"b", "INSERT INTO b VALUES (1, 'w', x'01') RETURNING *", b,
       R"({"id":1,"w":"w","x":"AQ=="})"},
      {"a_declared_text", "INSERT INTO a VALUES (3, 'x') RETURNING *", a_as_text,
       R"({"id":3,"v":"x"})"},
      {"a_after_text", "INSERT INTO a VALUES (4, 7) RETURNING *", a, R"({"id":4,"v":7.0})"},
      {"column_added_entry_behind", "ALTER TABLE a ADD COLUMN z INTEGER", a, ""},
      {"a_entry_behind", "INSERT INTO a VALUES (5, 8, 9) RETURNING *", a, R"({"id":5,"v":8.0})"},
      {"a_entry_refreshed", "INSERT INTO a VALUES (6, 8, 9) RETURNING *", a_wider,
       R"({"id":6,"v":8.0,"z":9})"},
      // The entry still lists v: the columns after it keep their names.
      {"column_dropped_entry_behind", "ALTER TABLE a DROP COLUMN v", a, ""},
      {"a_entry_behind_a_drop", "INSERT INTO a VALUES (7, 10) RETURNING *", a_wider,
       R"({"id":7,"z":10})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // An empty expected text marks a step that changes the table and returns no rows; it runs
    // through execute and nothing is compared.
    if (tc.expected.empty()) {
      ASSERT_TRUE(execute(pool, stmt(tc.sql)));
      continue;
    }
    auto inserted = insert(pool, stmt(tc.sql), tc.table);
    ASSERT_TRUE(inserted) << inserted.error().message;
    ASSERT_EQ(inserted->rows.size(), 1u);
    EXPECT_EQ(json::write(inserted->rows[0]), tc.expected);
  }
}

// One statement text run again and again on one connection, with table
// entries whose declared types change and with other names: each run reads
// its rows by the entry and the names it is given.
TEST(sqlite_test, selected_rows_follow_the_table_entry_and_names_of_each_run) {
  db::PoolSettings settings;
  // One connection makes the repeated text meet the same kept statement, so a reading rule left
  // over from the previous run would show up in the next.
  settings.max_connections = 1;
  auto pool = open_ok("sqlite::memory:", settings);
  // declared as the first entry has them: a statement prepared anew reads
  // the types the table declares now by the entry's rules
  ASSERT_TRUE(execute(pool, stmt("CREATE TABLE s(id INTEGER PRIMARY KEY, v INTEGER, w JSON)")));
  ASSERT_TRUE(execute(pool, stmt("INSERT INTO s VALUES (1, 2, '{\"k\":1}')")));
  // Three descriptions of the same unchanged table. Only the way v and w are read differs; the
  // stored integer 2 and the JSON text stay the same throughout.
  const db::TableInfo typed = table_of("s", {{"id", "INTEGER"}, {"v", "INTEGER"}, {"w", "JSON"}});
  const db::TableInfo as_bool = table_of("s", {{"id", "INTEGER"}, {"v", "BOOLEAN"}, {"w", "JSON"}});
  const db::TableInfo as_text = table_of("s", {{"id", "INTEGER"}, {"v", "TEXT"}, {"w", "TEXT"}});
  struct Case {
    std::string name;
    const db::TableInfo& table;
    std::vector<std::string> names;
    std::string expected;
  };
  // The typed entry has to come first, since it agrees with the table when the statement is first
  // prepared. With other names, the rule follows the name: the integer 1 labelled w is read as
  // JSON text and gives an empty string, x is not in the table and takes the untyped rule, and the
  // text labelled id is no integer and gives null. With v repeated, the second column wins, so the
  // value is 2 and not 1.
  const Case cases[] = {
      {"typed", typed, {"id", "v", "w"}, R"({"id":1,"v":2,"w":{"k":1}})"},
      {"typed again", typed, {"id", "v", "w"}, R"({"id":1,"v":2,"w":{"k":1}})"},
      {"boolean entry", as_bool, {"id", "v", "w"}, R"({"id":1,"v":true,"w":{"k":1}})"},
      // an integer read as text is no text
      {"text entry", as_text, {"id", "v", "w"}, R"({"id":1,"v":"","w":"{\"k\":1}"})"},
      // each column read by the rule of the name it now has
      {"other names", typed, {"w", "x", "id"}, R"({"id":null,"w":"","x":null})"},
      {"a name repeated", typed, {"v", "v", "w"}, R"({"v":2,"w":{"k":1}})"},
      {"typed at last", typed, {"id", "v", "w"}, R"({"id":1,"v":2,"w":{"k":1}})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto rows = fetch(pool, stmt("SELECT id, v, w FROM s"), tc.table, tc.names);
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(json::write((*rows)[0]), tc.expected);
  }
}

// Another client makes the table again with other declared types while a
// select on the catalog's entry is kept prepared, or before it is prepared:
// a selected column whose type now reads by another rule fails the select
// until the entry is read again; other spellings of the same rule and the
// columns that kept their type read as before.
TEST(sqlite_test, selects_of_a_column_retyped_behind_the_catalog_fail) {
  TempDir dir;
  const std::string file = dir.file("retyped.db");
  db::PoolSettings settings;
  settings.max_connections = 1;
  auto pool = open_ok("sqlite:" + file + "?mode=rwc", settings);
  // A plain SQLite connection outside the pool plays the other client, so the pool gets no notice
  // of what it changes.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  // Closes the connection on every way out of the test, including a failed ASSERT. Being declared
  // after the pool and the directory, it is closed before either of them goes away.
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> close_other(other, &sqlite3_close);
  const auto remake = [&](std::string_view qty_type, std::string_view qty_values) {
    // Runs as one batch: the old table is dropped, a new one takes its name, and the rows are
    // filled in. qty_values is a complete VALUES tuple with its parentheses. Statements the pool
    // kept prepared now refer to a schema that has changed.
    const std::string sql = "DROP TABLE IF EXISTS t; CREATE TABLE t(id INTEGER PRIMARY KEY, qty " +
                            std::string(qty_type) + ", note TEXT); INSERT INTO t VALUES " +
                            std::string(qty_values);
    // sqlite3_exec allocates the text on an error, and it has to be released with sqlite3_free,
    // which accepts null. On success it stays null, so it is checked before it is streamed.
    char* message = nullptr;
    const int rc = sqlite3_exec(other, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
  };
  remake("INTEGER", "(1, 5, 'a')");
  // The two entries differ in qty alone, integer against text. They stand for the catalog as it
  // was read before and after the table was made again.
  const db::TableInfo as_integer =
      table_of("t", {{"id", "INTEGER"}, {"qty", "INTEGER"}, {"note", "TEXT"}});
  const db::TableInfo as_text =
      table_of("t", {{"id", "INTEGER"}, {"qty", "varchar(20)"}, {"note", "TEXT"}});
  // One error text serves the refused cases; it names the column and the table and tells the
  // caller how to recover.
  const std::string retyped =
      "column qty of main.t changed type since the catalog was read; "
      "call db_refresh_schema";
  struct Case {
    std::string name;
    std::string qty_type, qty_values;  // the table made again first, unless empty
    std::string sql;
    const db::TableInfo& table;
    std::vector<std::string> names;
    std::string expected;  // the rows, or the error
  };
  // Cases build on each other. A select text used before meets a kept statement, and a new text,
  // even with the same columns in another order, is prepared fresh. INTEGER to bigint still reads
  // as an integer and passes, while varchar(20) reads as text and fails until as_text is used.
  // Selecting id and note works throughout, because the retyped column is not part of it. The last
  // case asks for id 1 when the table holds only id 2, so the failure cannot depend on a row being
  // read.
  const Case cases[] = {
      {"as_read",
       "",
       "",
       "SELECT id, qty FROM t",
       as_integer,
       {"id", "qty"},
       R"([{"id":1,"qty":5}])"},
      {"kept_same_rule_other_spelling",
       "bigint",
       "(1, 6, 'a')",
       "SELECT id, qty FROM t",
       as_integer,
       {"id", "qty"},
       R"([{"id":1,"qty":6}])"},
      {"fresh_same_rule_other_spelling",
       "",
       "",
       "SELECT qty FROM t WHERE id = 1",
       as_integer,
       {"qty"},
       R"([{"qty":6}])"},
      {"kept_integer_to_text",
       "varchar(20)",
       "(1, 'lots', 'a')",
       "SELECT id, qty FROM t",
       as_integer,
       {"id", "qty"},
       retyped},
      {"kept_still_stale", "", "", "SELECT id, qty FROM t", as_integer, {"id", "qty"}, retyped},
      {"fresh_integer_to_text",
       "",
       "",
       "SELECT qty, id FROM t",
       as_integer,
       {"qty", "id"},
       retyped},
      {"fresh_other_columns",
       "",
       "",
       "SELECT id, note FROM t",
       as_integer,
       {"id", "note"},
       R"([{"id":1,"note":"a"}])"},
      {"kept_other_columns",
       "",
       "",
       "SELECT id, note FROM t",
       as_integer,
       {"id", "note"},
       R"([{"id":1,"note":"a"}])"},
      {"kept_entry_read_again",
       "",
       "",
       "SELECT id, qty FROM t",
       as_text,
       {"id", "qty"},
       R"([{"id":1,"qty":"lots"}])"},
      {"kept_text_to_integer",
       "int",
       "(1, 7, 'a')",
       "SELECT id, qty FROM t",
       as_text,
       {"id", "qty"},
       retyped},
      {"fresh_text_to_integer", "", "", "SELECT qty FROM t", as_text, {"qty"}, retyped},
      // kept since the bigint table: no row comes back, the select still fails
      {"kept_no_rows",
       "varchar(20)",
       "(2, 'x', 'b')",
       "SELECT qty FROM t WHERE id = 1",
       as_integer,
       {"qty"},
       retyped},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // An empty type leaves the table as an earlier case made it, which is how a stale entry is
    // tried twice in a row.
    if (!tc.qty_type.empty()) remake(tc.qty_type, tc.qty_values);
    auto rows = fetch(pool, stmt(tc.sql), tc.table, tc.names);
    // Expected rows are a JSON array and start with a bracket; the error text starts with a word,
    // so the first character tells which outcome is wanted.
    if (tc.expected.starts_with('[')) {
      ASSERT_TRUE(rows) << rows.error().message;
      EXPECT_EQ(json::write(json::Value(json::Array(rows->begin(), rows->end()))), tc.expected);
    } else {
      ASSERT_FALSE(rows) << json::write(json::Value(json::Array(rows->begin(), rows->end())));
      EXPECT_EQ(rows.error().message, tc.expected);
    }
  }
}

TEST(sqlite_test, execute_counts_changed_rows) {
  auto pool = open_ok("sqlite::memory:");
  ASSERT_TRUE(execute(pool, stmt("CREATE TABLE t(a INTEGER, b TEXT)")));
  // Three rows are inserted with a from 1 to 3, and the counts below follow from that: a >= 2
  // matches two, a > 100 matches none, and a = 1 matches one.
  EXPECT_EQ(execute(pool, stmt("INSERT INTO t VALUES (1,'x'),(2,'y'),(3,'z')")).value(), 3u);
  EXPECT_EQ(
      execute(pool, stmt("UPDATE t SET b = ? WHERE a >= ?", {json::Value("w"), json::Value(2)}))
          .value(),
      2u);
  EXPECT_EQ(execute(pool, stmt("UPDATE t SET b = 'q' WHERE a > 100")).value(), 0u);
  // The three rows returned here are not changed rows, so the count is 0, as it is for CREATE
  // TABLE.
  EXPECT_EQ(execute(pool, stmt("SELECT * FROM t")).value(), 0u);
  EXPECT_EQ(execute(pool, stmt("CREATE TABLE u(a)")).value(), 0u);
  EXPECT_EQ(execute(pool, stmt("DELETE FROM t WHERE a = ?", {json::Value(1)})).value(), 1u);
}

TEST(sqlite_test, statement_failures) {
  auto pool = open_ok("sqlite::memory:");
  // NOT NULL without a type lets the cases store plain integers and still gives one of them a
  // constraint to break.
  ASSERT_TRUE(execute(pool, stmt("CREATE TABLE t(a NOT NULL)")));
  struct Case {
    std::string name;
    db::Statement statement;
    std::string error;
  };
  // Errors from SQLite carry its code, with 1299 the extended code for a NOT NULL conflict. A
  // wrong number of values and a second statement are reported in other words, without that
  // prefix. One placeholder with no value is an error and is not taken as NULL.
  const Case cases[] = {
      {"syntax", stmt("SELEC 1"),
       R"(error returned from database: (code: 1) near "SELEC": syntax error)"},
      {"no_table", stmt("DELETE FROM nope"),
       "error returned from database: (code: 1) no such table: nope"},
      {"not_null", stmt("INSERT INTO t VALUES (?)", {json::Value(nullptr)}),
       "error returned from database: (code: 1299) NOT NULL constraint failed: t.a"},
      {"too_few_values", stmt("INSERT INTO t VALUES (?)"),
       "statement has 1 parameters but 0 values were given"},
      {"too_many_values", stmt("INSERT INTO t VALUES (1)", {json::Value(2)}),
       "statement has 0 parameters but 1 values were given"},
      {"two_statements", stmt("INSERT INTO t VALUES (1); DELETE FROM t"),
       "only one statement can be run at a time"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = execute(pool, tc.statement);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, tc.error);
  }
  // A trailing semicolon or comment is not a second statement; blank text runs nothing.
  EXPECT_EQ(execute(pool, stmt("INSERT INTO t VALUES (1); -- done\n")).value(), 1u);
  // Text without a statement counts as success with no changed rows, not as a syntax error.
  EXPECT_EQ(execute(pool, stmt("  ")).value(), 0u);
}

TEST(sqlite_test, transactions_are_all_or_nothing) {
  TempDir dir;
  db::PoolSettings one;
  // One connection means that a transaction left open by one call would still be open for the
  // next, so the counts below would show it.
  one.max_connections = 1;
  auto pool = open_ok("sqlite:" + dir.file("tx.db") + "?mode=rwc", one);
  ASSERT_TRUE(execute(pool, stmt("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)")));
  ASSERT_TRUE(execute(pool, stmt("CREATE TABLE log(x)")));
  ASSERT_TRUE(execute(pool, stmt("INSERT INTO t VALUES (1, 'a')")));
  const auto count_table = table_of("t", {{"n", "INTEGER"}});
  // Returns the error text in place of the row when the query fails, so the comparison that
  // follows prints the reason.
  auto count = [&](const std::string& table) {
    auto rows = fetch(pool, stmt("SELECT count(*) FROM " + table), count_table, {"n"});
    return rows ? json::write((*rows)[0]) : rows.error().message;
  };

  // The first insert succeeds, the second repeats the id 1 stored above and fails, and the third
  // must not be reached. The error is the one of the failing statement.
  auto failed = transaction(
      pool, {stmt("INSERT INTO t VALUES (2, 'b')"), stmt("INSERT INTO t VALUES (1, 'dup')"),
             stmt("INSERT INTO log VALUES ('third')")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "error returned from database: (code: 1555) UNIQUE constraint failed: t.id");
  EXPECT_EQ(count("t"), R"({"n":1})") << "the first statement is undone";
  EXPECT_EQ(count("log"), R"({"n":0})") << "the third statement never ran";

  // One count per statement, in order. Starting from id 1, the insert adds 2 and 3 for a count of
  // 2; id > 1 matches both; id > 100 matches none; deleting id 3 counts 1; and the last update
  // finds ids 1 and 2.
  auto counts = transaction(
      pool, {stmt("INSERT INTO t VALUES (2, 'b'), (3, 'c')"),
             stmt("UPDATE t SET v = ? WHERE id > ?", {json::Value("z"), json::Value(1)}),
             stmt("UPDATE t SET v = 'q' WHERE id > 100"), stmt("DELETE FROM t WHERE id = 3"),
             stmt("UPDATE t SET v = 'y' WHERE id >= 1")});
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(*counts, (std::vector<std::uint64_t>{2, 2, 0, 1, 2}));

  // No statements is a success with no counts.
  auto empty = transaction(pool, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // A failing bind also rolls back; a stray BEGIN never leaves a
  // transaction open on the pooled connection.
  auto refused =
      transaction(pool, {stmt("DELETE FROM t"), stmt("SELECT ?", {json::Value::number("1e400")})});
  // The delete of the first statement had already run when 1e400 could not be bound. The count of
  // 2 after it shows that the rows came back.
  ASSERT_FALSE(refused);
  EXPECT_EQ(count("t"), R"({"n":2})");
  // BEGIN is run as a statement of its own and reports success. The following delete uses the same
  // connection, so it would stay uncommitted if the transaction had remained open.
  ASSERT_TRUE(execute(pool, stmt("BEGIN")));
  ASSERT_TRUE(execute(pool, stmt("DELETE FROM t WHERE id = 2")));
  auto other = open_ok("sqlite:" + dir.file("tx.db"));
  // Reads through a second pool, which can see only what is committed: one row means the delete
  // took effect, two would mean it was still pending.
  auto seen = fetch(other, stmt("SELECT count(*) FROM t"), count_table, {"n"});
  ASSERT_TRUE(seen);
  EXPECT_EQ(json::write((*seen)[0]), R"({"n":1})") << "the delete was committed on its own";
}

TEST(sqlite_test, writers_wait_for_the_lock) {
  TempDir dir;
  const std::string path = dir.file("busy.db");
  auto pool = open_ok("sqlite:" + path + "?mode=rwc");
  ASSERT_TRUE(execute(pool, stmt("CREATE TABLE t(a)")));

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, so the pool's insert is sure to find the
  // database locked from its first attempt.
  ASSERT_EQ(
      sqlite3_exec(raw, "BEGIN IMMEDIATE; INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr),
      SQLITE_OK);
  // The commit has to come from another thread, because this one is blocked in the insert until
  // the lock is released.
  std::thread committer([&] {
    std::this_thread::sleep_for(300ms);
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
  });
  const auto start = Clock::now();
  auto r = execute(pool, stmt("INSERT INTO t VALUES (2)"));
  const auto waited = Clock::now() - start;
  // Joined before the connection is closed, as the thread uses it, and before the first ASSERT,
  // since leaving the test with an unjoined std::thread ends the process.
  committer.join();
  sqlite3_close(raw);
  ASSERT_TRUE(r) << r.error().message;
  // The bound is below the 300 ms of the sleep because the clock is read after the thread has been
  // started, so part of the sleep may already be over.
  EXPECT_GE(waited, 250ms);
  auto rows = fetch(pool, stmt("SELECT count(*) FROM t"), table_of("t", {{"n", "INTEGER"}}), {"n"});
  ASSERT_TRUE(rows);
  // Both rows are there: the one committed by the raw connection and the one that waited.
  EXPECT_EQ(json::write((*rows)[0]), R"({"n":2})");
}

TEST(sqlite_test, concurrent_writers_all_succeed) {
  TempDir dir;
  // The memory database and the file are both tried, since the connections of a pool share their
  // data in different ways in the two.
  for (const std::string& url :
       {std::string("sqlite::memory:"), "sqlite:" + dir.file("many.db") + "?mode=rwc"}) {
    SCOPED_TRACE(url);
    auto pool = open_ok(url);
    ASSERT_TRUE(execute(pool, stmt("CREATE TABLE t(k INTEGER, v INTEGER)")));
    // Six threads with 30 rounds store 180 rows. Each round adds one row by either path: 15 rounds
    // per thread are plain inserts and 15 are transactions.
    constexpr int writers = 6, each = 30;
    std::vector<std::thread> threads;
    // Failures are counted across the threads in an atomic and checked once, after the threads
    // have been joined.
    std::atomic<int> failures{0};
    for (int w = 0; w < writers; ++w) {
      // w is copied because the loop changes it while the threads run. The rest is captured by
      // reference, which holds because the threads are joined before those variables go out of
      // scope.
      threads.emplace_back([&, w] {
        for (int i = 0; i < each; ++i) {
          // Alternate plain statements and two-statement transactions.
          if (i % 2) {
            if (!execute(pool,
                         stmt("INSERT INTO t VALUES (?, ?)", {json::Value(w), json::Value(i)})))
              ++failures;
          } else {
            // The update sets v to itself, so the data stays the same while the transaction still
            // has two writes that must be kept together under contention.
            auto r = transaction(
                pool, {stmt("INSERT INTO t VALUES (?, ?)", {json::Value(w), json::Value(i)}),
                       stmt("UPDATE t SET v = v WHERE k = ?", {json::Value(w)})});
            if (!r) ++failures;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    auto rows =
        fetch(pool, stmt("SELECT count(*) FROM t"), table_of("t", {{"n", "INTEGER"}}), {"n"});
    ASSERT_TRUE(rows);
    // A lost insert would lower the count and a transaction applied twice would raise it, so the
    // total is checked as well as the failures.
    EXPECT_EQ((*rows)[0], json::Value(json::Object{{"n", writers * each}}));
  }
}

TEST(sqlite_test, foreign_keys_are_enforced) {
  // SQLite normally leaves foreign keys unchecked unless a connection turns them on, so the
  // refusal below depends on the pool having done that for its connections.
  auto pool = open_ok("sqlite::memory:");
  ASSERT_TRUE(execute(pool, stmt("CREATE TABLE p(id INTEGER PRIMARY KEY)")));
  ASSERT_TRUE(execute(pool, stmt("CREATE TABLE c(p INTEGER REFERENCES p(id))")));
  auto r = execute(pool, stmt("INSERT INTO c VALUES (5)"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "error returned from database: (code: 787) FOREIGN KEY constraint failed");
}

TEST(sqlite_test, exhausted_pool_times_out) {
  db::PoolSettings settings;
  settings.max_connections = 1;
  // Keeps the expected failure quick, but it also bounds the last statement of the test, which may
  // have to wait for the holder's job to finish.
  settings.acquire_timeout = 200ms;
  auto pool = open_ok("sqlite::memory:", settings);
  {
    // Takes the single connection, so the next statement can do nothing but wait until its time is
    // up.
    Holder busy(pool);
    auto r = execute(pool, stmt("SELECT 1"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "pool timed out while waiting for an open connection");
  }
  // The timeout is not lasting: once the gate is open and the connection returned, the same pool
  // serves statements again.
  EXPECT_TRUE(execute(pool, stmt("SELECT 1")));
}

}  // namespace

// Rows written straight from the statement are the bytes the rows built as
// objects give, in both texts of the answer, for values of every storage
// class under every column rule: matching, mismatched, NULL and missing.
TEST(sqlite_test, written_rows_are_the_bytes_of_the_built_rows) {
  sqlite3* opened = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &opened), SQLITE_OK);
  // Owns the connection from here on. The statement is wrapped later and so is destroyed first,
  // which is the order SQLite needs: finalize, then close.
  const db::sqlite::DbPtr conn(opened);
  // Nine rows mix storage classes and columns: matching values, NULLs, the int64 limits, an
  // infinite real, a blob in a text column, invalid UTF-8, control characters and quotes to
  // escape, and texts that are or are not JSON.
  const char* setup =
      "CREATE TABLE v(b BOOLEAN, i INTEGER, r REAL, x, bl BLOB, t TEXT, j JSON, tj 'TEXT JSON');"
      "INSERT INTO v VALUES (1, 9223372036854775807, 0.1, 'hi', x'00ff10',"
      "  'say \"hi\" \\ ' || char(1) || char(10) || char(9) || '/é😀',"
      "  '{\"b\":[1,{\"z\":\"\\\"\"}],\"a\":{},\"e\":[]}', '12.50');"
      "INSERT INTO v VALUES (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);"
      "INSERT INTO v VALUES (2, -9223372036854775808, 1e20, x'', '', x'6869', 'not json', '[]');"
      "INSERT INTO v VALUES ('yes', 1.5, 9e999, 5, 'text, not blob', CAST(x'ff' AS TEXT),"
      "  '\"a \\\"string\\\"\"', 'null');"
      "INSERT INTO v VALUES (0, 3, 2.0, 2.5, x'fbff', 12, '{}', '-0.5e3');"
      "INSERT INTO v VALUES (-1, 0, -0.0, x'00', 'a', '', '[[[]]]', '');"
      "INSERT INTO v VALUES (0, 1, 1e-7, '', x'01', 'x', 'true', ' 7 ');"
      "INSERT INTO v VALUES (0, 1, 5e-324, '', x'01', 'x', '1e400', '{\"k\":\"\\u0001\"}');"
      "INSERT INTO v VALUES (1, 2, 3.25, 'y', x'02', 'z',"
      "  json_object('a', 1, 'b', json_array(2.5, 'x', json_object()), 'c', json('[]')), '');";
  ASSERT_EQ(sqlite3_exec(conn.get(), setup, nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(conn.get());
  sqlite3_stmt* prepared = nullptr;
  // ORDER BY rowid keeps the rows in the order they were inserted. The column tj is filled but not
  // selected, so its name below has no result column.
  ASSERT_EQ(sqlite3_prepare_v2(conn.get(), "SELECT b, i, r, x, bl, t, j FROM v ORDER BY rowid", -1,
                               &prepared, nullptr),
            SQLITE_OK);
  const db::sqlite::StmtPtr select(prepared);
  const db::TableInfo table = table_of("v", {{"b", "BOOLEAN"},
                                             {"i", "INTEGER"},
                                             {"r", "REAL"},
                                             {"x", ""},
                                             {"bl", "BLOB"},
                                             {"t", "TEXT"},
                                             {"j", "JSON"},
                                             {"tj", "TEXT JSON"}});
  // the last two names have no result column: "tj" reads as missing text,
  // "zz" (no column of the table) as a missing untyped value
  const std::vector<std::string> names = {"b", "i", "r", "x", "bl", "t", "j", "tj", "zz"};
  // The rule is worked out from the table's column for each name when the layout is built, and
  // both writers below share it. A difference between them can then come only from how the values
  // are written.
  const db::RowLayout<db::sqlite::ColumnRule> layout(table, names,
                                                     &db::sqlite::Connection::rule_of);

  // Each row read twice: as values and as the text
  // of a select's reply. The reply is the one written from the values.
  support::ValueRows built;
  mcp::RowsAnswer written;
  // Both receivers are told the members before the first row, as the layout fixes them for the
  // rows that follow.
  layout.declare(built);
  layout.declare(written);
  std::string scratch;
  while (sqlite3_step(prepared) == SQLITE_ROW) {
    // Both calls read the row that was stepped to once, so the two forms start from the same
    // stored values. The scratch string is shared and carried from row to row, so text left in it
    // by one value must not reach the next.
    db::sqlite::write_row(layout, prepared, built, scratch);
    db::sqlite::write_row(layout, prepared, written, scratch);
  }
  // One for each inserted row. It also shows that the loop ended because the rows ran out and not
  // on an early error.
  ASSERT_EQ(built.rows().size(), 9u);
  json::Object answer;
  // The count has to be taken before the next line moves the rows out of built.
  answer.emplace("count", json::Value(std::uint64_t{built.rows().size()}));
  answer.emplace("rows", json::Value(std::move(built.rows())));
  const json::Value id("r");
  // Compares whole replies: the one written straight from the statement, handed over by move, and
  // the one built from the answer object. A difference in escaping, number format or member order
  // in any row fails here.
  EXPECT_EQ(mcp::Reply(id, std::move(written)).text(), mcp::rpc_tool_result(id, answer));
}
