// The PostgreSQL backend against a live server (QUARROW_TEST_PG_URL).

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "backend_suite.hpp"
#include "db/database.hpp"
#include "db_support.hpp"
#include "native_reads.hpp"

namespace {

using namespace db_support;
using json::Value;

namespace postgres_admin {

// The server's own client, for fixtures and for looking behind the backend.
class Admin {
 public:
  explicit Admin(const std::string& url) : conn_(PQconnectdb(url.c_str())) {}
  ~Admin() { PQfinish(conn_); }
  bool ok() const { return PQstatus(conn_) == CONNECTION_OK; }
  std::string message() const { return PQerrorMessage(conn_); }

  // Runs one or more statements; returns the first value of the last result.
  std::string run(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    const auto status = PQresultStatus(r);
    EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        << sql << ": " << PQerrorMessage(conn_);
    std::string out;
    if (status == PGRES_TUPLES_OK && PQntuples(r) > 0 && !PQgetisnull(r, 0, 0))
      out = PQgetvalue(r, 0, 0);
    PQclear(r);
    return out;
  }

  // Every row of a query's result, each value as text, nullopt for NULL.
  std::vector<std::vector<std::optional<std::string>>> nullable_rows(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << sql << ": " << PQerrorMessage(conn_);
    std::vector<std::vector<std::optional<std::string>>> out(PQntuples(r));
    for (int i = 0; i < PQntuples(r); ++i) {
      for (int j = 0; j < PQnfields(r); ++j) {
        if (PQgetisnull(r, i, j)) {
          out[i].emplace_back();
        } else {
          out[i].emplace_back(PQgetvalue(r, i, j));
        }
      }
    }
    PQclear(r);
    return out;
  }

  // Every row of a query's result, each value as text ("" for NULL).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << sql << ": " << PQerrorMessage(conn_);
    std::vector<std::vector<std::string>> out(PQntuples(r));
    for (int i = 0; i < PQntuples(r); ++i)
      for (int j = 0; j < PQnfields(r); ++j) out[i].emplace_back(PQgetvalue(r, i, j));
    PQclear(r);
    return out;
  }

 private:
  PGconn* conn_;
};

constexpr const char* fixture_sql = R"sql(
SET client_min_messages = warning;
DROP SCHEMA IF EXISTS qt CASCADE;
DROP SCHEMA IF EXISTS "we""ird" CASCADE;
CREATE SCHEMA qt;
CREATE TYPE qt.mood AS ENUM ('ok', 'sad');
CREATE TABLE qt.users (
  id serial PRIMARY KEY,
  name text NOT NULL UNIQUE,
  score float8,
  amount numeric(10,4),
  meta jsonb,
  tags text[],
  big int8,
  mood qt.mood
);
CREATE TABLE qt.pairs (a int4, b text, note text, PRIMARY KEY (a, b));
CREATE TABLE qt.no_columns ();
CREATE VIEW qt.user_names AS SELECT name FROM qt.users;
CREATE SCHEMA "we""ird";
CREATE TABLE "we""ird"."ta""ble" ("co""l" int4 PRIMARY KEY, "x`y" text);
INSERT INTO qt.users (name, score, amount, meta, tags, big, mood)
  VALUES ('ann', 1.5, 123.4500, '{"b": [1, 2.50], "a": null}', '{x,"y z"}', 9223372036854775807, 'sad'),
         ('bob', NULL, NULL, NULL, NULL, NULL, NULL);
)sql";

}  // namespace postgres_admin

struct PostgresTraits {
  static constexpr db::Backend backend = db::Backend::Postgres;
  static constexpr const char* url_var = "QUARROW_TEST_PG_URL";
  std::string url() const { return env_or_empty(url_var); }
  using Admin = postgres_admin::Admin;
  static constexpr const char* fixture_sql = postgres_admin::fixture_sql;
  static constexpr std::string_view pairs = "qt.pairs";

  // Values travel as text; the casts pick the types.
  static db::Statement add(int a, std::string b) {
    return {
        R"(INSERT INTO "qt"."pairs" AS inserted ("a","b") VALUES ($1::text::"pg_catalog"."int4",)"
        R"($2::text::"pg_catalog"."text"))",
        {std::to_string(a), std::move(b)}};
  }
  static db::Statement touch(std::string note) {
    return {R"(UPDATE "qt"."pairs" SET "note" = $1::text::"pg_catalog"."text")", {std::move(note)}};
  }
  static db::Statement delete_none() { return {R"(DELETE FROM "qt"."pairs" WHERE "a" = 99)", {}}; }
  static constexpr const char* duplicate_pair =
      R"(error returned from database: duplicate key value violates unique constraint "pairs_pkey")";

  static std::vector<backend_suite::ExecuteCase> execute_cases() {
    return {
        {"update_all",
         {R"(UPDATE "qt"."users" SET "score" = $1::text::"pg_catalog"."float8")", {"2"}},
         2},
        {"update_none",
         {R"(UPDATE "qt"."users" SET "score" = $1::text::"pg_catalog"."float8" WHERE "id" = $2::text::"pg_catalog"."int4")",
          {"2", "77"}},
         0},
        {"delete_one",
         {R"(DELETE FROM "qt"."users" WHERE "name" = $1::text::"pg_catalog"."text")", {"bob"}},
         1},
        {"no_params", {R"(DELETE FROM "qt"."pairs")", {}}, 0},
        // A server notice on the way is not an error.
        {"notice", {"DO $$BEGIN RAISE NOTICE 'hello'; END$$", {}}, 0},
    };
  }
  static constexpr const char* count_scored = "SELECT count(*) FROM qt.users WHERE score = 2";

  static constexpr bool server = true;
  static db::Statement whoami() { return {"SELECT to_jsonb(pg_backend_pid()) AS id", {}}; }
  static void kill(Admin& admin, const std::string& id) {
    EXPECT_EQ(admin.run("SELECT pg_terminate_backend(" + id + ", 5000)"), "t");
  }
  static db::Statement end_session() {
    return {"SELECT pg_terminate_backend(pg_backend_pid())", {}};
  }
  static void expect_killed(const std::string& message) {
    EXPECT_NE(message.find("terminating connection due to administrator command"),
              std::string::npos)
        << message;
    EXPECT_NE(message.back(), '\n');
  }
  static db::Statement slow() {
    return {"SELECT to_jsonb(pg_sleep(5)::text) AS v /* eleventh caller */", {}};
  }
  static constexpr const char* running_slow =
      "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%/* eleventh caller */' "
      "AND state = 'active'";
  static db::Statement quick() { return {"SELECT to_jsonb(1) AS v", {}}; }
  static constexpr const char* quick_value = R"({"v":1})";
  static db::Statement busy() { return {"SELECT to_jsonb(pg_sleep(60)::text) AS v", {}}; }
  static constexpr const char* cancelled =
      "error returned from database: canceling statement due to user request";
  static db::Statement select_a() {
    return {R"(SELECT to_jsonb("a") AS "a" FROM "qt"."pairs" ORDER BY "a" asc LIMIT 100 OFFSET 0)",
            {}};
  }
  static constexpr const char* rebuilt_pairs =
      "DROP TABLE qt.pairs; CREATE TABLE qt.pairs (a text PRIMARY KEY, extra int); "
      "INSERT INTO qt.pairs VALUES ('now text', 1)";
  static constexpr const char* wrong_password = "password authentication failed";
  static constexpr const char* unknown_database = R"(database "no_such_db" does not exist)";
  static constexpr const char* scheme = "postgres";
  static constexpr const char* refused = "Connection refused";
  static constexpr const char* slow_value = R"({"v":""})";
};

using PostgresTest = BackendTest<PostgresTraits>;
INSTANTIATE_TYPED_TEST_SUITE_P(Postgres, BackendTest, PostgresTraits);
INSTANTIATE_TYPED_TEST_SUITE_P(Postgres, OpenTest, PostgresTraits);

TEST_F(PostgresTest, catalog_lists_base_tables_with_columns_and_keys) {
  EXPECT_EQ(db_->backend(), db::Backend::Postgres);
  using C = db::ColumnInfo;
  EXPECT_EQ(table("qt", "users").columns,
            (std::vector<C>{
                {"id", "integer", "pg_catalog.int4", false, true},
                {"name", "text", "pg_catalog.text", false, false},
                {"score", "double precision", "pg_catalog.float8", true, false},
                {"amount", "numeric", "pg_catalog.numeric", true, false},
                {"meta", "jsonb", "pg_catalog.jsonb", true, false},
                {"tags", "ARRAY", "pg_catalog._text", true, false},
                {"big", "bigint", "pg_catalog.int8", true, false},
                {"mood", "USER-DEFINED", "qt.mood", true, false},
            }));
  EXPECT_EQ(table("qt", "pairs").columns, (std::vector<C>{
                                              {"a", "integer", "pg_catalog.int4", false, true},
                                              {"b", "text", "pg_catalog.text", false, true},
                                              {"note", "text", "pg_catalog.text", true, false},
                                          }));
  EXPECT_EQ(table("we\"ird", "ta\"ble").columns,
            (std::vector<C>{
                {"co\"l", "integer", "pg_catalog.int4", false, true},
                {"x`y", "text", "pg_catalog.text", true, false},
            }));

  std::vector<std::string> ours;
  for (const auto& t : catalog_.tables) {
    EXPECT_NE(t.schema, "pg_catalog");
    EXPECT_NE(t.schema, "information_schema");
    if (t.schema == "qt") ours.push_back(t.name);
  }
  // No view, no table without columns; sorted by name.
  EXPECT_EQ(ours, (std::vector<std::string>{"pairs", "users"}));
}

// The catalog is read from pg_catalog; the standard views are the reference
// for what it must say, over types, domains, partitions, dropped columns and
// roles that see only part of the tables.
constexpr const char* catalog_reference_sql =
    "SELECT c.table_schema,c.table_name,c.column_name,c.data_type,"
    "c.udt_schema||'.'||c.udt_name,c.is_nullable,"
    "EXISTS(SELECT 1 FROM information_schema.key_column_usage k "
    "JOIN information_schema.table_constraints tc ON tc.constraint_schema=k.constraint_schema "
    "AND tc.constraint_name=k.constraint_name AND tc.table_name=k.table_name "
    "WHERE k.table_schema=c.table_schema AND k.table_name=c.table_name "
    "AND k.column_name=c.column_name AND tc.constraint_type='PRIMARY KEY') "
    "FROM information_schema.tables t JOIN information_schema.columns c "
    "ON c.table_schema=t.table_schema AND c.table_name=t.table_name "
    "WHERE t.table_type='BASE TABLE' AND t.table_schema LIKE 'qcat%' "
    "ORDER BY t.table_schema,t.table_name,c.ordinal_position";

constexpr const char* catalog_fixture_sql = R"sql(
SET client_min_messages = warning;
DROP SCHEMA IF EXISTS qcat CASCADE;
DROP SCHEMA IF EXISTS "qcat Two" CASCADE;
CREATE SCHEMA qcat;
CREATE SCHEMA "qcat Two";
CREATE TYPE qcat.mood AS ENUM ('a', 'b');
CREATE TYPE qcat.pair AS (x int, y text);
CREATE DOMAIN qcat.posint AS integer NOT NULL CHECK (VALUE > 0);
CREATE DOMAIN qcat.intarr AS integer[];
CREATE DOMAIN qcat.moodd AS qcat.mood;
CREATE TABLE qcat.t1 (id bigserial PRIMARY KEY, a varchar(10), b numeric(10,2), c timestamptz,
  d int[], e qcat.mood, f qcat.posint, g qcat.intarr, h qcat.pair, i jsonb, j bytea,
  k text[][], l qcat.moodd, m uuid, n interval, o bit(3), p "char", q name, r float8,
  s timetz, t qcat.mood[]);
CREATE TABLE qcat.t2 (a int, b int, c text UNIQUE, PRIMARY KEY (b, a));
CREATE TABLE qcat.t3 (x int REFERENCES qcat.t1 (id), dropped int, y int NOT NULL);
ALTER TABLE qcat.t3 DROP COLUMN dropped;
CREATE TABLE qcat.parted (id int, k int, PRIMARY KEY (id, k)) PARTITION BY RANGE (k);
CREATE TABLE qcat.parted_1 PARTITION OF qcat.parted FOR VALUES FROM (0) TO (10);
CREATE VIEW qcat.v AS SELECT * FROM qcat.t1;
CREATE MATERIALIZED VIEW qcat.mv AS SELECT 1 AS one;
CREATE UNLOGGED TABLE qcat.unlogged (id int PRIMARY KEY);
CREATE TABLE "qcat Two"."Mixed Case" ("Id" int PRIMARY KEY, "é" text);
CREATE TABLE "qcat Two".hidden (id int PRIMARY KEY);
DO $$BEGIN
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'qcat_reader') THEN
    CREATE ROLE qcat_reader LOGIN PASSWORD 'qcat-reader-pw';
  END IF;
END$$;
GRANT USAGE ON SCHEMA qcat, "qcat Two" TO qcat_reader;
GRANT SELECT ON qcat.t1 TO qcat_reader;
GRANT SELECT (a) ON qcat.t2 TO qcat_reader;
GRANT INSERT ON qcat.t3 TO qcat_reader;
GRANT UPDATE ("é") ON "qcat Two"."Mixed Case" TO qcat_reader;
)sql";

TEST_F(PostgresTest, catalog_says_what_the_information_schema_says) {
  admin_->run(catalog_fixture_sql);
  const std::string reader = [&] {
    auto at = url_.find("://");
    auto end = url_.find('@', at);
    return url_.substr(0, at + 3) + "qcat_reader:qcat-reader-pw" + url_.substr(end);
  }();
  for (const std::string& url : {url_, reader}) {
    SCOPED_TRACE(url == url_ ? "owner" : "reader with column and table grants");
    postgres_admin::Admin as(url);
    ASSERT_TRUE(as.ok()) << as.message();
    as.run("CREATE TEMP TABLE qcat_temp (id int PRIMARY KEY)");
    auto db = db::Database::connect(url);
    ASSERT_TRUE(db.has_value()) << db.error().message;
    auto catalog = db::inspect_blocking(*db);
    ASSERT_TRUE(catalog.has_value()) << catalog.error().message;

    std::vector<std::vector<std::string>> ours;
    for (const auto& t : catalog->tables) {
      if (!t.schema.starts_with("qcat")) continue;
      for (const auto& c : t.columns)
        ours.push_back({t.schema, t.name, c.name, c.data_type, c.native_type,
                        c.nullable ? "YES" : "NO", c.primary_key ? "t" : "f"});
    }
    const auto reference = as.rows(catalog_reference_sql);
    EXPECT_FALSE(reference.empty());
    EXPECT_EQ(ours, reference);
  }
  admin_->run(
      "DROP SCHEMA qcat CASCADE; DROP SCHEMA \"qcat Two\" CASCADE; DROP OWNED BY qcat_reader; "
      "DROP ROLE qcat_reader");
}

TEST_F(PostgresTest, fetch_reads_every_column_as_json_keeping_digits) {
  auto rows = fetch(
      *db_,
      {R"(SELECT to_jsonb("id") AS "id",to_jsonb("name") AS "name",to_jsonb("score") AS "score",)"
       R"(to_jsonb("amount") AS "amount",to_jsonb("meta") AS "meta",to_jsonb("tags") AS "tags",)"
       R"(to_jsonb("big") AS "big",to_jsonb("mood") AS "mood" FROM "qt"."users" ORDER BY "id" asc)"
       R"( LIMIT 100 OFFSET 0)",
       {}},
      {"id", "name", "score", "amount", "meta", "tags", "big", "mood"});
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(json::write((*rows)[0]),
            R"({"amount":123.4500,"big":9223372036854775807,"id":1,"meta":{"a":null,"b":[1,2.50]},)"
            R"("mood":"sad","name":"ann","score":1.5,"tags":["x","y z"]})");
  EXPECT_EQ(
      json::write((*rows)[1]),
      R"({"amount":null,"big":null,"id":2,"meta":null,"mood":null,"name":"bob","score":null,"tags":null})");
}

// Columns of the types read in their own text form, and two that stay
// wrapped (date, int4[]), at their edges: each must come out as to_jsonb
// renders it, digit for digit.
TEST_F(PostgresTest, columns_read_as_text_give_what_to_jsonb_gives) {
  admin_->run(R"sql(
SET client_min_messages = warning;
DROP SCHEMA IF EXISTS qn CASCADE;
CREATE SCHEMA qn;
CREATE DOMAIN qn.positive AS int4 CHECK (VALUE > 0);
CREATE TABLE qn.kinds (
  k int4 PRIMARY KEY, i2 int2, i4 int4, i8 int8, n numeric, n4 numeric(10,4), f4 float4,
  f8 float8, b bool, t text, v varchar(12), c char(5), nm name, u uuid, j jsonb,
  dom qn.positive, d date, arr int4[]
);
INSERT INTO qn.kinds VALUES
  (1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
   NULL, NULL),
  (2, -32768, -2147483648, -9223372036854775808, -0.000001, 0, '-Infinity', '-Infinity', false,
   '', '', '', '', '00000000-0000-0000-0000-000000000000', '{}', 1, '2024-02-29', '{}'),
  (3, 32767, 2147483647, 9223372036854775807, 'NaN', 123.45, 'Infinity', 'Infinity', true,
   'unicode é ☃ 😀', 'a"b\c', 'ab', 'quote"', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11',
   '{"b": [1, 2.50, "x"], "a": null, "a": 3}', 2147483647, '1999-12-31', '{1,NULL,3}'),
  (4, 0, 0, 0, '12345678901234567890123456789.123456789012345678901234567890', -999999.9999,
   'NaN', 'NaN', NULL, E'tab\tline\ncontrol\x01\x1f del\x7f', 'x', 'abcde', 'n',
   NULL, '"just text"', NULL, NULL, NULL),
  (5, NULL, NULL, NULL, 'Infinity', NULL, 3.4028235e38, 1e300, NULL, 'café', NULL, 'é', NULL,
   NULL, '[1e2, -0.0, 12345678901234567890]', NULL, NULL, NULL),
  (6, NULL, NULL, NULL, '-Infinity', NULL, -1e-10, 1.5e-7, NULL, NULL, NULL, NULL, NULL, NULL,
   'null', NULL, NULL, NULL),
  (7, NULL, NULL, NULL, 100.000, NULL, '-0', '-0', NULL, NULL, NULL, NULL, NULL, NULL, 'true',
   NULL, NULL, NULL),
  (8, NULL, NULL, NULL, -5, NULL, 1.17549435e-38, 5e-324, NULL, NULL, NULL, NULL, NULL, NULL,
   '{"aa": 1, "b": {"c": [1, {"d": "é ☃"}], "e": ""}}', NULL, NULL, NULL),
  (9, NULL, NULL, NULL, 1e-20, NULL, 123456, 1.2345678901234568e+20, NULL, NULL, NULL, NULL,
   NULL, NULL, '{"a": {"b": {"c": [[], {}, " : , "]}}, "k": "x  y"}', NULL, NULL, NULL),
  (10, NULL, NULL, NULL, NULL, NULL, 0.1, -1.5e16, NULL, NULL, NULL, NULL, NULL, NULL,
   (repeat('[', 40) || '{"n": 1}' || repeat(']', 40))::jsonb, NULL, NULL, NULL),
  (11, NULL, NULL, NULL, NULL, NULL, 1e15, 0.1, NULL, NULL, NULL, NULL, NULL, NULL,
   '{"a": 1.50, "b": -0, "c": 1e-3, "d": [true, false, null], "e": {"f": {}}, "g": "q\"\\"}',
   NULL, NULL,
   NULL);
)sql");
  auto catalog = db::inspect_blocking(*db_);
  ASSERT_TRUE(catalog.has_value()) << catalog.error().message;
  const db::TableInfo* kinds = find_table(*catalog, "qn", "kinds");
  ASSERT_NE(kinds, nullptr);

  // The text types and numbers are selected bare; the others stay wrapped.
  const std::string list = native_reads::select_list(db::Backend::Postgres, *kinds);
  EXPECT_NE(list.find(R"("f8",)"), std::string::npos) << list;
  EXPECT_NE(list.find(R"(to_jsonb("d") AS "d")"), std::string::npos) << list;

  std::string oracle = "SELECT ";
  for (const db::ColumnInfo& c : kinds->columns) {
    oracle += (c.name == "k" ? "" : ",") + ("to_jsonb(" + c.name + ")::text");
  }
  oracle += " FROM qn.kinds ORDER BY k";
  native_reads::expect_rows_as_server_json(*db_, db::Backend::Postgres, *kinds,
                                           R"(FROM "qn"."kinds" ORDER BY "k")",
                                           admin_->nullable_rows(oracle));
  admin_->run("DROP SCHEMA qn CASCADE");
}

// A table changed after the catalog was read: a column selected for its old
// type's text comes back as a string of the new type's text, never as text
// that is not JSON.
// The catalog still says int4, text, text: each column comes back as the
// type the server now reports would (a string of its text for a type read
// through JSON).
TEST_F(PostgresTest, column_of_a_changed_type_reads_as_the_type_the_server_reports) {
  const db::TableInfo& pairs = table("qt", "pairs");
  admin_->run(
      "ALTER TABLE qt.pairs ALTER COLUMN a TYPE text, ALTER COLUMN b TYPE int8 USING length(b), "
      "ALTER COLUMN note TYPE date USING NULL; "
      "INSERT INTO qt.pairs VALUES ('1e', 7, '2024-01-02')");
  auto rows = fetch(*db_,
                    {"SELECT " + native_reads::select_list(db::Backend::Postgres, pairs) +
                         R"( FROM "qt"."pairs")",
                     {}},
                    {"a", "b", "note"}, pairs);
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  EXPECT_EQ(json::write(Value(*rows)), R"([{"a":"1e","b":7,"note":"2024-01-02"}])");
}

TEST_F(PostgresTest, fetch_labels_columns_by_position) {
  struct Case {
    std::string_view name;
    std::string sql;
    std::vector<std::string> names;
    std::string expected;
  };
  const Case cases[] = {
      {"no_rows",
       R"(SELECT to_jsonb("id") AS "id" FROM "qt"."users" WHERE "id" = $1::text::"pg_catalog"."int4")",
       {"id"},
       "[]"},
      // A name without a result column reads as null; a repeated name keeps
      // the later column.
      {"missing_column",
       R"(SELECT to_jsonb("name") AS "name" FROM "qt"."users" WHERE "id" = 1)",
       {"name", "extra"},
       R"([{"extra":null,"name":"ann"}])"},
      {"repeated_name",
       R"(SELECT to_jsonb("id") AS "id",to_jsonb("name") AS "name" FROM "qt"."users" WHERE "id" = 1)",
       {"x", "x"},
       R"([{"x":"ann"}])"},
      // Text that is not JSON (a column not wrapped in to_jsonb) is null.
      {"not_json",
       R"(SELECT "name" FROM "qt"."users" WHERE "id" = 1)",
       {"name"},
       R"([{"name":null}])"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<Value> params;
    if (tc.sql.find("$1") != std::string::npos) params.push_back("99");
    auto rows = fetch(*db_, {tc.sql, params}, tc.names);
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    EXPECT_EQ(json::write(Value(*rows)), tc.expected);
  }
}

TEST_F(PostgresTest, values_bind_as_text_or_null_and_the_cast_picks_the_type) {
  struct Case {
    std::string_view name;
    std::string expr;
    Value param;
    std::string expected;
  };
  const Case cases[] = {
      {"int8_max", R"($1::text::"pg_catalog"."int8")", "9223372036854775807",
       "9223372036854775807"},
      {"numeric_digits", R"($1::text::"pg_catalog"."numeric")", "1.000", "1.000"},
      {"text_stays_text", R"($1::text::"pg_catalog"."text")", "42", R"("42")"},
      {"json_text", R"($1::text::"pg_catalog"."jsonb")", R"({"b":1,"a":[true]})",
       R"({"a":[true],"b":1})"},
      {"json_string", R"($1::text::"pg_catalog"."jsonb")", R"("x")", R"("x")"},
      {"array_literal", R"($1::text::"pg_catalog"."_text")", R"({"a b",NULL})", R"(["a b",null])"},
      {"enum", R"($1::text::"qt"."mood")", "ok", R"("ok")"},
      {"null", R"($1::text::"pg_catalog"."int4")", nullptr, "null"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto rows = fetch(*db_, {"SELECT to_jsonb(" + tc.expr + ") AS v", {tc.param}}, {"v"});
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(json::write(*(*rows)[0].find("v")), tc.expected);
  }
}

TEST_F(PostgresTest, insert_returns_every_inserted_row) {
  const std::string sql =
      R"(INSERT INTO "qt"."users" AS inserted ("amount","name") VALUES ($1::text::"pg_catalog"."numeric",)"
      R"($2::text::"pg_catalog"."text"),($3::text::"pg_catalog"."numeric",$4::text::"pg_catalog"."text"),)"
      R"(($5::text::"pg_catalog"."numeric",$6::text::"pg_catalog"."text") RETURNING to_jsonb(inserted) AS __row)";
  auto result =
      insert(*db_, {sql, {"2.50", "cy", nullptr, "dee", "0", "eve"}}, table("qt", "users"));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->rows_affected, 3u);
  EXPECT_FALSE(result->last_insert_id.has_value());
  ASSERT_EQ(result->rows.size(), 3u);
  EXPECT_EQ(
      json::write(result->rows[0]),
      R"({"amount":2.5000,"big":null,"id":3,"meta":null,"mood":null,"name":"cy","score":null,"tags":null})");
  EXPECT_EQ(*result->rows[1].find("name")->if_string(), "dee");
  EXPECT_EQ(result->text.find("last_insert_id"), std::string::npos);

  // Without RETURNING nothing comes back and nothing is counted.
  auto quiet = insert(
      *db_,
      {R"(INSERT INTO "qt"."pairs" AS inserted ("a","b") VALUES ($1::text::"pg_catalog"."int4",)"
       R"($2::text::"pg_catalog"."text"))",
       {"1", "x"}},
      table("qt", "pairs"));
  ASSERT_TRUE(quiet.has_value()) << quiet.error().message;
  EXPECT_EQ(quiet->text, R"({"rows_affected":0})");
}

TEST_F(PostgresTest, rejected_statements_report_the_server_message) {
  struct Case {
    std::string_view name;
    db::Statement statement;
    std::string expected;
  };
  const Case cases[] = {
      {"unique_violation",
       {R"(INSERT INTO "qt"."users" AS inserted ("name") VALUES ($1::text::"pg_catalog"."text"))",
        {"ann"}},
       R"(error returned from database: duplicate key value violates unique constraint "users_name_key")"},
      {"bad_value",
       {R"(SELECT to_jsonb($1::text::"pg_catalog"."int4") AS v)", {"abc"}},
       R"(error returned from database: invalid input syntax for type integer: "abc")"},
      {"not_null",
       {R"(UPDATE "qt"."users" SET "name" = $1::text::"pg_catalog"."text")", {nullptr}},
       R"(error returned from database: null value in column "name" of relation "users" violates not-null constraint)"},
      {"unknown_table",
       {R"(SELECT to_jsonb("id") AS "id" FROM "qt"."gone")", {}},
       R"(error returned from database: relation "qt.gone" does not exist)"},
      {"syntax",
       {"SELEC 1", {}},
       R"(error returned from database: syntax error at or near "SELEC")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto n = execute(*db_, tc.statement);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().message, tc.expected);
  }
  auto nul = execute(
      *db_, {R"(UPDATE "qt"."users" SET "name" = $1::text::"pg_catalog"."text" WHERE "id" = 1)",
             {std::string("a\0b", 3)}});
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().message, R"(PostgreSQL text cannot contain NUL (\u0000) characters)");
  EXPECT_EQ(admin_->run("SELECT name FROM qt.users WHERE id = 1"), "ann");
  // The connection is still good afterwards.
  auto n = execute(*db_, {R"(DELETE FROM "qt"."pairs")", {}});
  EXPECT_TRUE(n.has_value());
}

// Statements outside a transaction are prepared once per server session under
// a name made from their text, so a session that has the name has the very
// statement; inside a transaction they run unnamed.
TEST_F(PostgresTest, statements_are_prepared_under_names_made_from_their_text) {
  auto one = small(1, std::chrono::milliseconds(5000));
  const auto prepared = [&]() -> std::string {
    auto rows = fetch(
        one,
        {"SELECT to_jsonb(coalesce(string_agg(statement, ' | ' ORDER BY statement), '')) AS s "
         "FROM pg_prepared_statements WHERE statement NOT LIKE '%pg_prepared_statements%'",
         {}},
        {"s"});
    EXPECT_TRUE(rows.has_value()) << rows.error().message;
    return rows ? *(*rows)[0].find("s")->if_string() : "";
  };
  const db::Statement plus_one{"SELECT to_jsonb($1::text::int4 + 1) AS v", {"1"}};
  for (int k = 0; k < 3; ++k) {
    auto rows = fetch(one, plus_one, {"v"});
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    EXPECT_EQ(json::write((*rows)[0]), R"({"v":2})");
  }
  auto n = execute(one, {"UPDATE qt.users SET big = $1::text::int8 WHERE name = 'bob'", {"7"}});
  ASSERT_TRUE(n.has_value()) << n.error().message;
  auto counts =
      transaction(one, {{"UPDATE qt.users SET big = $1::text::int8 WHERE name = 'ann'", {"8"}}});
  ASSERT_TRUE(counts.has_value()) << counts.error().message;
  EXPECT_EQ(prepared(),
            "SELECT to_jsonb($1::text::int4 + 1) AS v | UPDATE qt.users SET big = $1::text::int8 "
            "WHERE name = 'bob'");

  // A server session that lost them (as when a pooler hands over another
  // session) prepares them again on the next call.
  auto dropped = execute(one, {"DEALLOCATE ALL", {}});
  ASSERT_TRUE(dropped.has_value()) << dropped.error().message;
  auto again = fetch(one, plus_one, {"v"});
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(json::write((*again)[0]), R"({"v":2})");
  EXPECT_EQ(prepared(), "SELECT to_jsonb($1::text::int4 + 1) AS v");

  // A statement the server refuses fails with its message, named or not.
  auto bad = fetch(one, {"SELECT nope FROM qt.users", {}}, {"v"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, R"(error returned from database: column "nope" does not exist)");
}

// When the session ends after a write or a COMMIT went out, the server may
// have applied it: the error says so. A read, or a statement inside an open
// transaction (rolled back with the session), fails plainly.
// A COMMIT lost on the way back may have been applied; the other ways of
// losing a session are in the suite every backend runs.
TEST_F(PostgresTest, connection_lost_at_commit_says_it_may_have_been_applied) {
  admin_->run(R"sql(
    CREATE FUNCTION qt.end_session() RETURNS trigger LANGUAGE plpgsql AS
      $$BEGIN PERFORM pg_terminate_backend(pg_backend_pid()); RETURN NULL; END$$;
    CREATE TABLE qt.doomed (a int4);
    CREATE CONSTRAINT TRIGGER at_commit AFTER INSERT ON qt.doomed DEFERRABLE INITIALLY DEFERRED
      FOR EACH ROW EXECUTE FUNCTION qt.end_session();
  )sql");
  const std::string suffix =
      "; the connection was lost after the statement was sent, so it may have been applied";
  const db::Statement insert_at_commit{"INSERT INTO qt.doomed VALUES (1)", {}};
  auto one = small(1, std::chrono::milliseconds(5000));
  auto committed = transaction(one, {insert_at_commit});
  ASSERT_FALSE(committed.has_value());
  const std::string& m = committed.error().message;
  EXPECT_NE(m.find("terminating connection due to administrator command"), std::string::npos) << m;
  EXPECT_TRUE(m.size() > suffix.size() && m.ends_with(suffix)) << m;
  auto after = fetch(one, {"SELECT to_jsonb(1) AS v", {}}, {"v"});
  EXPECT_TRUE(after.has_value()) << after.error().message;
}

// A URL libpq cannot read fails before anything is opened, naming the URL
// with its password masked.
TEST(postgres_open, urls_libpq_rejects_fail_with_its_message) {
  struct Case {
    std::string_view name;
    std::string url;
    std::string expected;
  };
  const Case cases[] = {
      {"unknown_parameter", "postgres://localhost/db?bogus=1",
       R"(invalid database URL postgres://localhost/db?bogus=1: invalid URI query parameter: "bogus")"},
      {"bad_percent", "postgresql://localhost/d%zzb",
       R"(invalid database URL postgresql://localhost/d%zzb: invalid percent-encoded token: "d%zzb")"},
      {"bad_percent_in_password", "postgresql://app:pa%zz@localhost/db",
       R"(invalid database URL postgresql://app:***@localhost/db: bad percent-encoding in the password: each "%" must begin an escape of two hex digits ("%" itself is written %25))"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto db = db::Database::connect(tc.url);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().message, tc.expected);
  }
}

}  // namespace
