// The MySQL backend against a live server (QUARROW_TEST_MYSQL_URL).

#include <gtest/gtest.h>
#include <mysql.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend_suite.hpp"
#include "db/database.hpp"
#include "db/mysql/mysql_url.hpp"
#include "db_support.hpp"
#include "native_reads.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/sql.hpp"
#include "support/tcp_listener.hpp"

namespace {

using namespace db_support;
using json::Value;

Value number(std::string text) { return Value::number(std::move(text)); }

namespace mysql_admin {

// The server's own client, for fixtures and for looking behind the backend.
class Admin {
 public:
  explicit Admin(const std::string& url) : m_(mysql_init(nullptr)) {
    auto options = db::mysql::parse_url(url);
    EXPECT_TRUE(options.has_value()) << options.error().message;
    if (!options) return;
    const db::mysql::ConnectOptions& o = *options;
    unsigned int tcp = MYSQL_PROTOCOL_TCP;
    mysql_options(m_, MYSQL_OPT_PROTOCOL, &tcp);
    mysql_options(m_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    ok_ = mysql_real_connect(m_, o.host.c_str(), o.user ? o.user->c_str() : nullptr,
                             o.password ? o.password->c_str() : nullptr, nullptr, o.port, nullptr,
                             CLIENT_MULTI_STATEMENTS) != nullptr;
  }
  ~Admin() { mysql_close(m_); }
  bool ok() const { return ok_; }
  std::string message() { return mysql_error(m_); }

  // Runs one or more statements; returns the first value of the last result.
  std::string run(const std::string& sql) {
    std::string out;
    EXPECT_EQ(mysql_real_query(m_, sql.data(), sql.size()), 0) << sql << ": " << mysql_error(m_);
    do {
      if (MYSQL_RES* r = mysql_store_result(m_)) {
        if (MYSQL_ROW row = mysql_fetch_row(r); row && row[0]) out = row[0];
        mysql_free_result(r);
      }
    } while (mysql_next_result(m_) == 0);
    return out;
  }

  // Every row of one query's result, each value as text, nullopt for NULL.
  std::vector<std::vector<std::optional<std::string>>> nullable_rows(const std::string& sql) {
    std::vector<std::vector<std::optional<std::string>>> out;
    EXPECT_EQ(mysql_real_query(m_, sql.data(), sql.size()), 0) << sql << ": " << mysql_error(m_);
    MYSQL_RES* r = mysql_store_result(m_);
    if (r == nullptr) return out;
    while (MYSQL_ROW row = mysql_fetch_row(r)) {
      const unsigned long* lengths = mysql_fetch_lengths(r);
      auto& values = out.emplace_back();
      for (unsigned i = 0; i < mysql_num_fields(r); ++i) {
        if (row[i] == nullptr) {
          values.emplace_back();
        } else {
          values.emplace_back(std::string(row[i], lengths[i]));
        }
      }
    }
    mysql_free_result(r);
    return out;
  }

 private:
  MYSQL* m_;
  bool ok_ = false;
};

constexpr const char* fixture_sql = R"sql(
DROP DATABASE IF EXISTS qt;
DROP DATABASE IF EXISTS `we``ird`;
CREATE DATABASE qt;
CREATE TABLE qt.items (
  id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(50) NOT NULL UNIQUE,
  price DECIMAL(10,2),
  born DATE,
  seen DATETIME,
  data BLOB,
  flags BIT(8),
  doc JSON,
  score DOUBLE,
  big BIGINT,
  ubig BIGINT UNSIGNED,
  active TINYINT(1)
);
CREATE TABLE qt.pairs (a INT, b VARCHAR(10), note TEXT, PRIMARY KEY (a, b));
CREATE TABLE qt.codes (code VARCHAR(10) PRIMARY KEY, n INT UNIQUE);
CREATE TABLE qt.serials (id INT AUTO_INCREMENT, k INT, PRIMARY KEY (id, k));
CREATE VIEW qt.item_names AS SELECT name FROM qt.items;
CREATE DATABASE `we``ird`;
CREATE TABLE `we``ird`.`ta``ble` (`co``l` INT PRIMARY KEY, `x"y` TEXT);
INSERT INTO qt.items (name, price, born, seen, data, flags, doc, score, big, ubig, active) VALUES
  ('ann', 123.40, '2024-01-02', '2024-01-02 03:04:05', x'000102', b'101', '{"b": [1, 2.50], "a": null}',
   1.5, 9223372036854775807, 18446744073709551615, 1),
  ('bob', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
)sql";

}  // namespace mysql_admin

std::string item(std::string_view column) {
  return "JSON_EXTRACT(JSON_ARRAY(`" + std::string(column) + "`), '$[0]') AS `" +
         std::string(column) + "`";
}

struct MysqlTraits {
  static constexpr db::Backend backend = db::Backend::MySql;
  static constexpr const char* url_var = "QUARROW_TEST_MYSQL_URL";
  std::string url() const { return env_or_empty(url_var); }
  using Admin = mysql_admin::Admin;
  static constexpr const char* fixture_sql = mysql_admin::fixture_sql;
  static constexpr std::string_view pairs = "qt.pairs";

  static db::Statement add(int a, std::string b) {
    return {"INSERT INTO `qt`.`pairs` (`a`,`b`) VALUES (?,?)", {a, std::move(b)}};
  }
  static db::Statement touch(std::string note) {
    return {"UPDATE `qt`.`pairs` SET `note` = ?", {std::move(note)}};
  }
  static db::Statement delete_none() { return {"DELETE FROM `qt`.`pairs` WHERE `a` = 99", {}}; }
  static constexpr const char* duplicate_pair =
      "error returned from database: 1062 (23000): Duplicate entry '1-a' for key 'PRIMARY'";

  static std::vector<backend_suite::ExecuteCase> execute_cases() {
    return {
        {"update_all", {"UPDATE `qt`.`items` SET `score` = ?", {2}}, 2},
        // The value is already 2: the row still counts as affected.
        {"update_same_value", {"UPDATE `qt`.`items` SET `score` = ? WHERE `id` = ?", {2, 1}}, 1},
        {"update_none", {"UPDATE `qt`.`items` SET `score` = ? WHERE `id` = ?", {2, 77}}, 0},
        {"delete_one", {"DELETE FROM `qt`.`items` WHERE `name` = ?", {"bob"}}, 1},
        {"no_params", {"DELETE FROM `qt`.`pairs`", {}}, 0},
    };
  }
  static constexpr const char* count_scored = "SELECT count(*) FROM qt.items WHERE score = 2";

  static constexpr bool server = true;
  static db::Statement whoami() {
    return {"SELECT JSON_EXTRACT(JSON_ARRAY(CONNECTION_ID()), '$[0]') AS id", {}};
  }
  static void kill(Admin& admin, const std::string& id) {
    admin.run("KILL " + id);
    for (int i = 0; i < 50; ++i) {
      if (admin.run("SELECT count(*) FROM information_schema.PROCESSLIST WHERE ID = " + id) == "0")
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  static db::Statement end_session() { return {"KILL CONNECTION_ID()", {}}; }
  static void expect_killed(const std::string& message) {
    EXPECT_EQ(message, "error returned from database: 1927 (70100): Connection was killed");
  }
  static db::Statement slow() {
    return {"SELECT JSON_EXTRACT(JSON_ARRAY(SLEEP(5)), '$[0]') AS v /* eleventh caller */", {}};
  }
  static constexpr const char* running_slow =
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
      "'%/* eleventh caller */' AND COMMAND = 'Execute'";
  static db::Statement quick() { return {"SELECT JSON_EXTRACT(JSON_ARRAY(1), '$[0]') AS v", {}}; }
  static constexpr const char* quick_value = R"({"v":1})";
  // Counts ten billion rows of a cross join. (SLEEP and BENCHMARK end early
  // with a value when killed, not with an error.)
  static db::Statement busy() {
    return {
        "SELECT JSON_EXTRACT(JSON_ARRAY(COUNT(*)), '$[0]') AS v "
        "FROM seq_1_to_100000 a, seq_1_to_100000 b",
        {}};
  }
  static constexpr const char* cancelled =
      "error returned from database: 1317 (70100): Query execution was interrupted";
  static db::Statement select_a() {
    return {"SELECT " + item("a") + " FROM `qt`.`pairs` ORDER BY `a` asc LIMIT 100 OFFSET 0", {}};
  }
  static constexpr const char* rebuilt_pairs =
      "DROP TABLE qt.pairs; CREATE TABLE qt.pairs (extra INT, a TEXT); "
      "INSERT INTO qt.pairs VALUES (1, 'now text')";
  static constexpr const char* wrong_password = "Access denied for user 'quarrow'";
  static constexpr const char* unknown_database = "Unknown database 'no_such_db'";
  static constexpr const char* scheme = "mysql";
  static constexpr const char* refused = "Can't connect to server on '127.0.0.1'";
  static constexpr const char* slow_value = R"({"v":0})";
};

using MysqlTest = BackendTest<MysqlTraits>;
INSTANTIATE_TYPED_TEST_SUITE_P(Mysql, BackendTest, MysqlTraits);
INSTANTIATE_TYPED_TEST_SUITE_P(Mysql, OpenTest, MysqlTraits);

TEST_F(MysqlTest, catalog_lists_base_tables_with_columns_and_keys) {
  EXPECT_EQ(db_->backend(), db::Backend::MySql);
  using C = db::ColumnInfo;
  const auto& items = table("qt", "items").columns;
  ASSERT_EQ(items.size(), 12u);
  EXPECT_EQ(items[0], (C{"id", "bigint", "bigint(20) unsigned", false, true}));
  EXPECT_EQ(items[1],
            (C{"name", "varchar", "varchar(50)", false, false}));  // UNI is not a primary key
  EXPECT_EQ(items[2], (C{"price", "decimal", "decimal(10,2)", true, false}));
  EXPECT_EQ(items[5], (C{"data", "blob", "blob", true, false}));
  EXPECT_EQ(items[6], (C{"flags", "bit", "bit(8)", true, false}));
  EXPECT_EQ(items[11], (C{"active", "tinyint", "tinyint(1)", true, false}));

  EXPECT_EQ(table("qt", "pairs").columns, (std::vector<C>{
                                              {"a", "int", "int(11)", false, true},
                                              {"b", "varchar", "varchar(10)", false, true},
                                              {"note", "text", "text", true, false},
                                          }));
  EXPECT_EQ(table("we`ird", "ta`ble").columns, (std::vector<C>{
                                                   {"co`l", "int", "int(11)", false, true},
                                                   {"x\"y", "text", "text", true, false},
                                               }));

  std::vector<std::string> ours;
  for (const auto& t : catalog_.tables) {
    for (const char* system : {"mysql", "information_schema", "performance_schema", "sys"}) {
      EXPECT_NE(t.schema, system);
    }
    if (t.schema == "qt") ours.push_back(t.name);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"codes", "items", "pairs", "serials"}));  // no view
}

// Names that differ only in letter case are distinct databases and tables
// on a case-sensitive server; each keeps its own columns, and a quote in a
// database name is just a character of it.
TEST_F(MysqlTest, catalog_keeps_names_that_differ_only_in_case_apart) {
  if (admin_->run("SELECT @@lower_case_table_names") != "0")
    GTEST_SKIP() << "the server folds the letter case of names";
  const char* dbs[] = {"qcase", "QCase", "q'case"};
  for (const char* name : dbs)
    admin_->run("DROP DATABASE IF EXISTS " + support::quote_ident(name, '`') +
                "; CREATE DATABASE " + support::quote_ident(name, '`'));
  admin_->run(
      "CREATE TABLE qcase.t (lower_id int PRIMARY KEY); CREATE TABLE qcase.T (upper_note text);"
      "CREATE TABLE QCase.t (other int NOT NULL); CREATE TABLE `q'case`.v1 (x int PRIMARY KEY);"
      "CREATE VIEW qcase.view_of_t AS SELECT * FROM qcase.t");
  auto catalog = db::inspect_blocking(*db_);
  ASSERT_TRUE(catalog.has_value()) << catalog.error().message;
  for (const char* name : dbs) admin_->run("DROP DATABASE " + support::quote_ident(name, '`'));

  using C = db::ColumnInfo;
  struct Case {
    const char* schema;
    const char* table;
    std::vector<C> columns;
  };
  const Case cases[] = {
      {"qcase", "t", {{"lower_id", "int", "int(11)", false, true}}},
      {"qcase", "T", {{"upper_note", "text", "text", true, false}}},
      {"QCase", "t", {{"other", "int", "int(11)", false, false}}},
      {"q'case", "v1", {{"x", "int", "int(11)", false, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + "." + c.table);
    const db::TableInfo* t = find_table(*catalog, c.schema, c.table);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->columns, c.columns);
  }
  EXPECT_EQ(find_table(*catalog, "qcase", "view_of_t"), nullptr);
}

TEST_F(MysqlTest, fetch_decodes_the_json_each_column_is_wrapped_in) {
  const std::string sql =
      "SELECT " + item("id") + "," + item("name") + "," + item("price") + "," + item("born") + "," +
      item("seen") + ",JSON_EXTRACT(JSON_ARRAY(TO_BASE64(`data`)), '$[0]') AS `data`," +
      "JSON_EXTRACT(JSON_ARRAY(CAST(`flags` AS UNSIGNED)), '$[0]') AS `flags`," + item("doc") +
      "," + item("score") + "," + item("big") + "," + item("ubig") + "," + item("active") +
      " FROM `qt`.`items` ORDER BY `id` asc LIMIT 100 OFFSET 0";
  auto rows = fetch(*db_, {sql, {}},
                    {"id", "name", "price", "born", "seen", "data", "flags", "doc", "score", "big",
                     "ubig", "active"});
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(json::write((*rows)[0]),
            R"({"active":1,"big":9223372036854775807,"born":"2024-01-02","data":"AAEC",)"
            R"("doc":{"a":null,"b":[1,2.50]},"flags":5,"id":1,"name":"ann","price":123.40,)"
            R"("score":1.5,"seen":"2024-01-02 03:04:05","ubig":18446744073709551615})");
  EXPECT_EQ(json::write((*rows)[1]),
            R"({"active":null,"big":null,"born":null,"data":null,"doc":null,"flags":null,"id":2,)"
            R"("name":"bob","price":null,"score":null,"seen":null,"ubig":null})");
}

// Columns of the types read in their own text form (LONGTEXT and MariaDB's
// JSON, which is LONGTEXT too, among them), and one that stays wrapped
// (DATE), at their edges: each must come out as
// JSON_EXTRACT(JSON_ARRAY(...), '$[0]') renders it, digit for digit.
TEST_F(MysqlTest, columns_read_as_text_give_what_json_array_gives) {
  admin_->run(R"sql(
DROP DATABASE IF EXISTS qn;
CREATE DATABASE qn;
CREATE TABLE qn.kinds (
  k INT PRIMARY KEY, ti TINYINT, tu TINYINT UNSIGNED, si SMALLINT, mi MEDIUMINT, i INT,
  iu INT UNSIGNED, bi BIGINT, bu BIGINT UNSIGNED, flag BOOLEAN, dw DECIMAL(65,30),
  d2 DECIMAL(10,2), dz DECIMAL(5,0), db DOUBLE, fl FLOAT, dfix DOUBLE(10,3), c CHAR(5),
  v VARCHAR(40), tt TINYTEXT, t TEXT, mt MEDIUMTEXT, l1 VARCHAR(20) CHARACTER SET latin1,
  e ENUM('a', 'b c', ''), dt DATE, lt LONGTEXT, j JSON
) DEFAULT CHARSET utf8mb4;
INSERT INTO qn.kinds VALUES
  (1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
   NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (2, -128, 0, -32768, -8388608, -2147483648, 0, -9223372036854775808, 0, 0,
   -99999999999999999999999999999999999.999999999999999999999999999999, -99999999.99, -99999,
   -1.7976931348623157e308, -3.40282e38, -9999999.999, '', '', '', '', '', '', '', '2024-02-29',
   '', '[]'),
  (3, 127, 255, 32767, 8388607, 2147483647, 4294967295, 9223372036854775807,
   18446744073709551615, 1, 99999999999999999999999999999999999.999999999999999999999999999999,
   99999999.99, 99999, 1.7976931348623157e308, 3.40282e38, 9999999.999, 'ab',
   'unicode é ☃ 😀', 'a"b\\c', 'quote" back\\slash', 'x', 'café', 'b c', '1999-12-31', 'plain',
   '{"b": [1, 2.50], "a": null}'),
  (4, 0, 1, 0, 0, 0, 1, 0, 1, 2, 0.000000000000000000000000000001, 0.5, 0, 0.1, 0.1, 0.5,
   'abcde', CONCAT('tab', CHAR(9), 'nl', CHAR(10), CHAR(0), CHAR(1), CHAR(31), CHAR(127)),
   'é', 'ü', 'ß', 'ÿ', 'a', NULL, 'é', '"text"'),
  (5, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, -0.000000000000000000000000000001,
   -0.00, NULL, 1e20, 1e20, 123.4567, 'é', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'null'),
  (6, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 1.5, NULL, NULL, 1.5e-7, 1.5e-7,
   NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (7, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, -0.0, -0.0, NULL,
   NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (8, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 123456789.123,
   123456789.123, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (9, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
   1234567890123456789, 16777217, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
   NULL),
  (10, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
   0.30000000000000004, 1.17549435e-38, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
   NULL, NULL),
  (11, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 2500, 2500, NULL,
   NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (12, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 1e300, 1e-30,
   NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (13, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 5e-324,
   0.000123, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (14, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 100000000000000,
   1000000, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
)sql");
  auto catalog = db::inspect_blocking(*db_);
  ASSERT_TRUE(catalog.has_value()) << catalog.error().message;
  const db::TableInfo* kinds = find_table(*catalog, "qn", "kinds");
  ASSERT_NE(kinds, nullptr);

  // Numbers and text types are selected bare; the others stay wrapped.
  const std::string list = native_reads::select_list(db::Backend::MySql, *kinds);
  EXPECT_NE(list.find("`bu`,"), std::string::npos) << list;
  EXPECT_NE(list.find("JSON_ARRAY(`dt`)"), std::string::npos) << list;
  EXPECT_TRUE(list.ends_with(",`lt`,`j`")) << list;

  std::string oracle = "SELECT ";
  for (const db::ColumnInfo& c : kinds->columns) {
    oracle += (c.name == "k" ? "" : ",") + ("JSON_EXTRACT(JSON_ARRAY(`" + c.name + "`), '$[0]')");
  }
  oracle += " FROM qn.kinds ORDER BY k";
  native_reads::expect_rows_as_server_json(*db_, db::Backend::MySql, *kinds,
                                           "FROM `qn`.`kinds` ORDER BY `k`",
                                           admin_->nullable_rows(oracle));
  admin_->run("DROP DATABASE qn");
}

// Documents in a JSON column, each as the wrapper renders it: JSON_ARRAY takes
// the column's text as a document and gives NULL for text that is not one
// (the CHECK is off while they are stored) or that is nested too deep to fit
// in the array. The same texts in a plain LONGTEXT come out as strings.
TEST_F(MysqlTest, json_columns_read_bare_give_what_json_array_gives) {
  auto nest = [](int levels, std::string_view open, std::string_view inner,
                 std::string_view close) {
    std::string out;
    for (int i = 0; i < levels; ++i) out += open;
    out += inner;
    for (int i = 0; i < levels; ++i) out += close;
    return out;
  };
  const std::optional<std::string> docs[] = {
      // members repeated, at the top and further in
      R"({"a":1,"a":2})", R"({"a":{"b":1},"a":[2],"c":{"d":1,"d":{"e":0}}})",
      // numbers as they are written
      "12345678901234567890123456789", "1e400", "1E-400", "-0", "-0.0", "1.0", "1.5E+3", "-1.5e-7",
      "0.1e1", "[1.0,-0,1E+3,1e400,-0.0,12345678901234567890123456789,2.50]",
      // escapes and characters
      R"("\u0000x")", R"("\ud83d\ude00")", R"("\uD83D\uDE00")", R"("a\/b")", R"({"x":"\"q\""})",
      R"(["\u00e9","é","☃ 😀","\n\t\b\f\r\\"])", "\"\x7f\"", R"({"\u0041":1,"A":2})",
      // whitespace around and inside, where it separates tokens and where not
      "  { \"b\" : [ 1 , 2 ] ,\n \"c\":null }  ", " 7 ", "\t\"t\"\n", "[\r\n]", R"({"":0})",
      R"({"n": 1})", R"({"a": [1, "x y"], "b": {"c": " : , "}})", R"({"b": 1, "a": 2})",
      R"([" \" ", 1])", "1 2", "[1 2]", "tr ue", "- 1", R"({"a" "b"})", "[1,\f2]", "\f1",
      // scalars at the top
      "1", R"("s")", "null", "true", "false", "[]", "{}", R"([1,{"k":"v\n"}])",
      // nesting up to where JSON_ARRAY still fits it, and past it
      nest(29, "[", "1", "]"), nest(30, "[", "1", "]"), nest(30, "[", "", "]"),
      nest(31, "[", "1", "]"), nest(31, "[", "", "]"), nest(32, "[", "", "]"),
      nest(30, R"({"k":)", "1", "}"), nest(31, R"({"k":)", "1", "}"),
      nest(15, R"([{"k":)", "1", "}]"), nest(15, R"([{"k":)", "[]", "}]"),
      "{\"a\":" + nest(30, "[", "", "]") + "}",
      // accepted by the server's own check, not JSON all the same
      R"("\x")", "1.",
      // not JSON
      R"("\ud83d")", "\"\x01\"", "\"\t\"", "[1,2,]", "not json", R"({"a":)", "", "[1] [2]", "  ",
      R"({"a":1} x)", "01", "NaN", "'single'", R"({"a":1,})", R"("\u00")",
      "\xef\xbb\xbf"
      "1",
      ".5", "+1", "-", R"({a:1})", std::nullopt};
  std::string sql =
      "DROP DATABASE IF EXISTS qj; CREATE DATABASE qj; CREATE TABLE qj.docs (k INT PRIMARY KEY, "
      "j JSON, lt LONGTEXT) DEFAULT CHARSET utf8mb4; SET SESSION check_constraint_checks = 0;";
  static constexpr char hex[] = "0123456789abcdef";
  for (std::size_t k = 0; k < std::size(docs); ++k) {
    std::string value = "NULL";
    if (docs[k]) {
      value = "CONVERT(x'";
      for (unsigned char c : *docs[k]) value += {hex[c >> 4], hex[c & 15]};
      value += "' USING utf8mb4)";
    }
    sql += "INSERT INTO qj.docs VALUES (" + std::to_string(k) + "," + value + "," + value + ");";
  }
  admin_->run(sql + "SET SESSION check_constraint_checks = 1");
  auto catalog = db::inspect_blocking(*db_);
  ASSERT_TRUE(catalog.has_value()) << catalog.error().message;
  const db::TableInfo* table = find_table(*catalog, "qj", "docs");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(native_reads::select_list(db::Backend::MySql, *table), "`k`,`j`,`lt`");

  // Each text the server stored, and how the server's JSON of it reads.
  const auto stored = admin_->nullable_rows("SELECT j FROM qj.docs ORDER BY k");
  ASSERT_EQ(stored.size(), std::size(docs));
  for (std::size_t k = 0; k < std::size(docs); ++k) EXPECT_EQ(stored[k][0], docs[k]) << k;
  native_reads::expect_rows_as_server_json(
      *db_, db::Backend::MySql, *table, "FROM `qj`.`docs` ORDER BY `k`",
      admin_->nullable_rows("SELECT k, JSON_EXTRACT(JSON_ARRAY(j), '$[0]'), "
                            "JSON_EXTRACT(JSON_ARRAY(lt), '$[0]') FROM qj.docs ORDER BY k"),
      native_reads::Unparsed::IsNull);
  admin_->run("DROP DATABASE qj");
}

// A table changed after the catalog was read: a column selected for its old
// type's text comes back as a string of the new type's text, never as text
// that is not JSON.
// The catalog still says INT, VARCHAR, TEXT: each column comes back as the
// type the server now reports would (a string of its text for a type read
// through JSON).
TEST_F(MysqlTest, column_of_a_changed_type_reads_as_the_type_the_server_reports) {
  const db::TableInfo& pairs = table("qt", "pairs");
  admin_->run(
      "ALTER TABLE qt.pairs MODIFY a DATE, MODIFY b BIGINT, MODIFY note DECIMAL(6,2); "
      "INSERT INTO qt.pairs VALUES ('2024-01-02', 7, 1.50)");
  auto rows = fetch(
      *db_,
      {"SELECT " + native_reads::select_list(db::Backend::MySql, pairs) + " FROM `qt`.`pairs`", {}},
      {"a", "b", "note"}, pairs);
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  EXPECT_EQ(json::write(Value(*rows)), R"([{"a":"2024-01-02","b":7,"note":1.50}])");
}

// Columns turned into JSON columns, or out of them, after the catalog was
// read come back as the server's JSON of their new type renders them.
TEST_F(MysqlTest, column_changed_to_or_from_json_reads_as_json_array_gives) {
  admin_->run(R"sql(
DROP DATABASE IF EXISTS qc;
CREATE DATABASE qc;
CREATE TABLE qc.docs (k INT PRIMARY KEY, j JSON, jn JSON, lt LONGTEXT, t TEXT, v VARCHAR(40))
  DEFAULT CHARSET utf8mb4;
INSERT INTO qc.docs VALUES
  (1, '{"b": [1, 2.50], "a": null}', '7', '{"x": [true]}', '[1.0, "é"]', '"s"'),
  (2, '"text"', '-0', 'null', '{"d": 1, "d": 2}', '{}'),
  (3, NULL, NULL, NULL, NULL, NULL);
)sql");
  auto catalog = db::inspect_blocking(*db_);
  ASSERT_TRUE(catalog.has_value()) << catalog.error().message;
  const db::TableInfo* table = find_table(*catalog, "qc", "docs");
  ASSERT_NE(table, nullptr);
  admin_->run(
      "ALTER TABLE qc.docs MODIFY j LONGTEXT, MODIFY jn INT, MODIFY lt JSON, MODIFY t JSON, "
      "MODIFY v JSON");
  std::string oracle = "SELECT k";
  for (const char* c : {"j", "jn", "lt", "t", "v"}) {
    oracle += ", JSON_EXTRACT(JSON_ARRAY(" + std::string(c) + "), '$[0]')";
  }
  native_reads::expect_rows_as_server_json(
      *db_, db::Backend::MySql, *table, "FROM `qc`.`docs` ORDER BY `k`",
      admin_->nullable_rows(oracle + " FROM qc.docs ORDER BY k"));
  admin_->run("DROP DATABASE qc");
}

TEST_F(MysqlTest, fetch_labels_columns_by_position) {
  struct Case {
    std::string_view name;
    std::string sql;
    std::vector<std::string> names;
    std::string expected;
  };
  const Case cases[] = {
      {"no_rows", "SELECT " + item("id") + " FROM `qt`.`items` WHERE `id` = ?", {"id"}, "[]"},
      {"missing_column",
       "SELECT " + item("name") + " FROM `qt`.`items` WHERE `id` = 1",
       {"name", "extra"},
       R"([{"extra":null,"name":"ann"}])"},
      {"repeated_name",
       "SELECT " + item("id") + "," + item("name") + " FROM `qt`.`items` WHERE `id` = 1",
       {"x", "x"},
       R"([{"x":"ann"}])"},
      // A plain column whose text is not JSON reads as null.
      {"not_json",
       "SELECT `name` FROM `qt`.`items` WHERE `id` = 1",
       {"name"},
       R"([{"name":null}])"},
      {"long_value",
       "SELECT JSON_EXTRACT(JSON_ARRAY(REPEAT('x', 70000)), '$[0]') AS v",
       {"len"},
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<Value> params;
    if (tc.sql.find('?') != std::string::npos) params.push_back(99);
    auto rows = fetch(*db_, {tc.sql, params}, tc.names);
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    if (tc.name == "long_value") {
      ASSERT_EQ(rows->size(), 1u);
      EXPECT_EQ(*(*rows)[0].find("len"), Value(std::string(70000, 'x')));
      continue;
    }
    EXPECT_EQ(json::write(Value(*rows)), tc.expected);
  }
}

// CREATE TABLE ... AS SELECT ? makes a column of the parameter's own type,
// which shows how each JSON value was bound.
// Values of changing lengths from row to row, NULLs among them: each row
// reads its own value whole, whatever the rows before it held.
TEST_F(MysqlTest, fetch_reads_each_value_whole_whatever_the_rows_before) {
  const std::size_t lengths[] = {0, 10, 62, 63, 200, 5, 0, 5000, 64, 1};
  std::string sql;
  for (std::size_t i = 0; i < std::size(lengths); ++i) {
    if (!sql.empty()) sql += " UNION ALL ";
    const std::string n = std::to_string(lengths[i]);
    sql += "SELECT " + std::to_string(i) + " AS k, JSON_QUOTE(REPEAT('a', " + n + ")) AS v, IF(" +
           n + " % 2 = 0, NULL, JSON_QUOTE(REPEAT('b', " + n + "))) AS w";
  }
  sql = "SELECT JSON_EXTRACT(JSON_ARRAY(k), '$[0]') AS k, v, w FROM (" + sql + ") t ORDER BY k";
  auto rows = fetch(*db_, {sql, {}}, {"k", "v", "w"});
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->size(), std::size(lengths));
  for (std::size_t i = 0; i < std::size(lengths); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    const std::size_t n = lengths[i];
    EXPECT_EQ(*(*rows)[i].find("v"), Value(std::string(n, 'a')));
    EXPECT_EQ(*(*rows)[i].find("w"), n % 2 == 0 ? Value(nullptr) : Value(std::string(n, 'b')));
  }
}

TEST_F(MysqlTest, values_bind_by_json_type) {
  struct Case {
    std::string_view name;
    Value param;
    std::string column_type;
    std::string read_back;
  };
  const Case cases[] = {
      {"int64_max", number("9223372036854775807"), "bigint", "9223372036854775807"},
      {"negative_zero", number("-0"), "bigint", "0"},
      {"uint64", number("9223372036854775808"), "bigint unsigned", "9223372036854775808"},
      {"uint64_max", number("18446744073709551615"), "bigint unsigned", "18446744073709551615"},
      {"one_point_zero", number("1.0"), "double", "1"},
      {"exponent", number("1e2"), "double", "100"},
      {"beyond_uint64", number("18446744073709551616"), "double", "1.8446744073709552e19"},
      {"string_digits", "42", "", R"("42")"},
      {"bool", true, "tinyint", "1"},
      {"object", Value(json::Object{{"b", 1}, {"a", json::Array{true}}}), "",
       R"("{\"a\":[true],\"b\":1}")"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string name = "probe" + std::to_string(n++);
    auto made = execute(*db_, {"CREATE TABLE `qt`.`" + name + "` AS SELECT ? AS v", {tc.param}});
    ASSERT_TRUE(made.has_value()) << made.error().message;
    const std::string type = admin_->run(
        "SELECT CONCAT(data_type, IF(column_type LIKE '%unsigned', ' unsigned', '')) FROM "
        "information_schema.columns WHERE table_schema='qt' AND table_name='" +
        name + "'");
    if (!tc.column_type.empty()) {
      EXPECT_EQ(type, tc.column_type);
    }
    auto rows = fetch(*db_, {"SELECT " + item("v") + " FROM `qt`.`" + name + "`", {}}, {"v"});
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(json::write(*(*rows)[0].find("v")), tc.read_back);
  }
}

TEST_F(MysqlTest, json_values_reach_json_columns_as_documents) {
  auto n = execute(*db_, {"UPDATE `qt`.`items` SET `doc` = ? WHERE `id` = ?",
                          {Value(json::Object{{"z", json::Array{1, "two"}}, {"a", nullptr}}), 2}});
  ASSERT_TRUE(n.has_value()) << n.error().message;
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(admin_->run("SELECT JSON_EXTRACT(doc, '$.z[1]') FROM qt.items WHERE id = 2"),
            R"("two")");
  auto null_doc = execute(*db_, {"UPDATE `qt`.`items` SET `doc` = ? WHERE `id` = ?", {nullptr, 2}});
  ASSERT_TRUE(null_doc.has_value()) << null_doc.error().message;
  EXPECT_EQ(admin_->run("SELECT doc IS NULL FROM qt.items WHERE id = 2"), "1");
}

TEST_F(MysqlTest, number_beyond_double_range_is_refused) {
  auto n =
      execute(*db_, {"UPDATE `qt`.`items` SET `score` = ? WHERE `id` = ?", {number("1e400"), 1}});
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message, "number 1e400 is out of range for a double");
  EXPECT_EQ(admin_->run("SELECT score FROM qt.items WHERE id = 1"), "1.5");
}

TEST_F(MysqlTest, insert_reports_the_generated_key_of_a_single_row) {
  struct Case {
    std::string_view name;
    std::string table;
    db::Statement statement;
    std::string expected;
  };
  const Case cases[] = {
      {"single_row_auto_increment",
       "items",
       {"INSERT INTO `qt`.`items` (`name`) VALUES (?)", {"cy"}},
       R"({"last_insert_id":3,"rows":[{"id":3}],"rows_affected":1})"},
      {"two_rows",
       "items",
       {"INSERT INTO `qt`.`items` (`name`) VALUES (?),(?)", {"dee", "eve"}},
       R"({"rows_affected":2})"},
      {"composite_key_with_id",
       "serials",
       {"INSERT INTO `qt`.`serials` (`k`) VALUES (?)", {7}},
       R"({"last_insert_id":1,"rows_affected":1})"},
      {"composite_key_no_id",
       "pairs",
       {"INSERT INTO `qt`.`pairs` (`a`,`b`) VALUES (?,?)", {1, "x"}},
       R"({"rows_affected":1})"},
      {"text_key",
       "codes",
       {"INSERT INTO `qt`.`codes` (`code`,`n`) VALUES (?,?)", {"c1", 1}},
       R"({"rows_affected":1})"},
      {"nothing_inserted",
       "codes",
       {"INSERT IGNORE INTO `qt`.`codes` (`code`,`n`) VALUES (?,?)", {"c2", 1}},
       R"({"rows_affected":0})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto result = insert(*db_, tc.statement, table("qt", tc.table));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->text, tc.expected);
  }
}

TEST_F(MysqlTest, rejected_statements_report_number_state_and_message) {
  struct Case {
    std::string_view name;
    db::Statement statement;
    std::string expected;
  };
  const Case cases[] = {
      {"duplicate",
       {"INSERT INTO `qt`.`items` (`name`) VALUES (?)", {"ann"}},
       "error returned from database: 1062 (23000): Duplicate entry 'ann' for key 'name'"},
      {"not_null",
       {"UPDATE `qt`.`items` SET `name` = ? WHERE `id` = ?", {nullptr, 1}},
       "error returned from database: 1048 (23000): Column 'name' cannot be null"},
      {"unknown_table",
       {"SELECT " + item("id") + " FROM `qt`.`gone`", {}},
       "error returned from database: 1146 (42S02): Table 'qt.gone' doesn't exist"},
      {"syntax",
       {"SELEC 1", {}},
       "error returned from database: 1064 (42000): You have an error in your SQL syntax; check "
       "the manual that "
       "corresponds to your MariaDB server version for the right syntax to use near 'SELEC 1' at "
       "line 1"},
      {"signal_without_state_text",
       {"SIGNAL SQLSTATE 'HY000' SET MYSQL_ERRNO = 1105, MESSAGE_TEXT = 'boom'", {}},
       "error returned from database: 1105 (HY000): boom"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto n = execute(*db_, tc.statement);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().message, tc.expected);
  }
  auto wrong_count = execute(*db_, {"DELETE FROM `qt`.`items` WHERE `id` = ?", {}});
  ASSERT_FALSE(wrong_count.has_value());
  EXPECT_EQ(admin_->run("SELECT count(*) FROM qt.items"), "2");
}

TEST_F(MysqlTest, prepared_statements_are_reused_and_evicted_per_connection) {
  auto one = small(1, std::chrono::milliseconds(5000));
  for (int round = 0; round < 2; ++round) {
    for (int k = 0; k < 80; ++k) {
      auto rows = fetch(
          one, {"SELECT JSON_EXTRACT(JSON_ARRAY(? + " + std::to_string(k) + "), '$[0]') AS v", {1}},
          {"v"});
      ASSERT_TRUE(rows.has_value()) << rows.error().message;
      ASSERT_EQ(json::write((*rows)[0]), R"({"v":)" + std::to_string(k + 1) + "}");
    }
  }
  auto open =
      fetch(one,
            {"SELECT JSON_EXTRACT(JSON_ARRAY(VARIABLE_VALUE + 0), '$[0]') AS n FROM "
             "information_schema.SESSION_STATUS WHERE VARIABLE_NAME = 'Prepared_stmt_count'",
             {}},
            {"n"});
  ASSERT_TRUE(open.has_value()) << open.error().message;
  ASSERT_EQ(open->size(), 1u);
  EXPECT_LE(*json::as_int64(*(*open)[0].find("n")->if_number()), 70);
}

// ---------------------------------------------------------------------------
// Connecting as the URL says: TLS modes, client certificates, sockets,
// time-outs and init-command, against the plain server and the TLS-only one
// of scripts/test-servers.sh.

// What the server says about the session a handle runs on.
struct Session {
  std::string cipher, version, user, host;
};

Result<Session> session_of(const db::Database& db) {
  const db::Statement s{
      "SELECT JSON_OBJECT('cipher', (SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
      "WHERE VARIABLE_NAME = 'Ssl_cipher'), 'version', (SELECT VARIABLE_VALUE FROM "
      "information_schema.SESSION_STATUS WHERE VARIABLE_NAME = 'Ssl_version'), 'user', "
      "CURRENT_USER(), 'host', (SELECT HOST FROM information_schema.PROCESSLIST WHERE ID = "
      "CONNECTION_ID())) AS s",
      {}};
  auto rows = fetch(db, s, {"s"});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->size() != 1) return fail("no session row");
  const Value* o = (*rows)[0].find("s");
  auto text = [&](std::string_view key) {
    const Value* v = o != nullptr ? o->find(key) : nullptr;
    return v != nullptr && v->if_string() != nullptr ? *v->if_string() : std::string();
  };
  return Session{text("cipher"), text("version"), text("user"), text("host")};
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The servers of scripts/test-servers.sh, and URLs to them with another user,
// host address or options.
class Servers {
 public:
  Servers()
      : plain_(env_or_empty("QUARROW_TEST_MYSQL_URL")),
        tls_(env_or_empty("QUARROW_TEST_MYSQL_TLS_URL")),
        tls_dir_(env_or_empty("QUARROW_TEST_TLS_DIR")),
        socket_(env_or_empty("QUARROW_TEST_MYSQL_SOCKET")) {}
  bool with_tls() const { return !tls_.empty() && !tls_dir_.empty(); }
  bool with_plain() const { return !plain_.empty() && !socket_.empty(); }
  const std::string& tls_dir() const { return tls_dir_; }
  const std::string& socket() const { return socket_; }

  // `base` ("plain" or "tls") with `options`; `host` replaces 127.0.0.1
  // ("socket": the host and port, by localhost) and `user` the user-info,
  // when not empty.
  std::string url(std::string_view base, std::string_view options, std::string_view host = {},
                  std::string_view user = {}) const {
    std::string url = base == "tls" ? tls_ : plain_;
    if (!user.empty()) {
      const std::size_t from = std::string_view("mysql://").size();
      url.replace(from, url.find('@') - from, user);
    }
    if (host == "socket") {
      url = replace_all(url, "127.0.0.1:" + port(base), "localhost");
    } else if (!host.empty()) {
      url = replace_all(url, "127.0.0.1", host);
    }
    return options.empty() ? url : url + "?" + std::string(options);
  }
  std::string port(std::string_view base) const {
    auto o = db::mysql::parse_url(base == "tls" ? tls_ : plain_);
    return o ? std::to_string(o->port) : "";
  }

 private:
  std::string plain_, tls_, tls_dir_, socket_;
};

void run_ok(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// Files a few cases need besides the servers' own: a CA folder in OpenSSL's
// hashed layout, revocation lists made with the test CA (one revoking the
// servers' certificate), and a client certificate with its key in one file.
struct TlsFiles {
  support::TempDir dir;
  std::string capath, empty_crl, revoking_crl, crl_dir, combined;

  explicit TlsFiles(const std::string& tls) {
    const std::string d = dir.path().string();
    capath = d + "/capath";
    crl_dir = d + "/crls";
    empty_crl = d + "/empty.crl";
    revoking_crl = d + "/revoked.crl";
    combined = d + "/client-and-key.pem";
    std::filesystem::create_directories(capath);
    std::filesystem::create_directories(crl_dir);
    std::filesystem::copy_file(tls + "/ca.pem", capath + "/ca.pem");
    run_ok("openssl rehash " + support::shell_quote(capath));
    support::write_file(d + "/ca.cnf",
                        "[ca]\ndefault_ca = test\n[test]\ndatabase = " + d +
                            "/index.txt\ncrlnumber = " + d +
                            "/crlnumber\ndefault_md = sha256\ndefault_crl_days = 7\n");
    support::write_file(d + "/index.txt", "");
    support::write_file(d + "/crlnumber", "01\n");
    const std::string ca = "openssl ca -config " + support::shell_quote(d + "/ca.cnf") +
                           " -keyfile " + support::shell_quote(tls + "/ca.key") + " -cert " +
                           support::shell_quote(tls + "/ca.pem");
    run_ok(ca + " -gencrl -out " + support::shell_quote(empty_crl));
    run_ok(ca + " -revoke " + support::shell_quote(tls + "/server.pem"));
    run_ok(ca + " -gencrl -out " + support::shell_quote(revoking_crl));
    std::filesystem::copy_file(revoking_crl, crl_dir + "/revoked.crl");
    run_ok("openssl rehash " + support::shell_quote(crl_dir));
    support::write_file(combined, support::read_file(tls + "/client.pem") +
                                      support::read_file(tls + "/client.key"));
  }
};

// Every TLS mode against the TLS-only server and the plain one: whether the
// session is encrypted is read on the server's side; every failure says
// which check or which file failed.
TEST(MysqlConnect, tls_modes_do_what_the_mysql_client_means) {
  const Servers servers;
  if (!servers.with_tls() || !servers.with_plain()) GTEST_SKIP() << "needs scripts/test-servers.sh";
  const std::string tls = servers.tls_dir();
  const TlsFiles files(tls);
  struct Case {
    std::string_view name;
    std::string base;     // "tls" or "plain"
    std::string host;     // the address dialled, when not 127.0.0.1
    std::string user;     // the user-info, when not the base URL's
    std::string options;  // {tls}: the folder of the test CA
    std::string error;    // the whole message; empty: connects
    bool encrypted = true;
    std::string version;  // the TLS version the server reports, when it matters
    std::string cipher;
  };
  const std::string x509 = "quarrow_x509";
  const std::string cert = "ssl-cert={tls}/client.pem&ssl-key={tls}/client.key";
  const std::string plain_port = servers.port("plain");
  const Case cases[] = {
      {"default_prefers_tls", "tls", "", "", "", ""},
      {"preferred", "tls", "", "", "ssl-mode=PREFERRED", ""},
      {"required", "tls", "", "", "ssl-mode=REQUIRED", ""},
      // REQUIRED checks no certificate, so any address will do
      {"required_any_address", "tls", "127.0.0.2", "", "ssl_mode=REQUIRED", ""},
      // a CA without ssl-mode is VERIFY_CA: the chain, not the host name
      {"ca_alone_verifies_the_chain", "tls", "127.0.0.2", "", "ssl-ca={tls}/ca.pem", ""},
      {"verify_ca", "tls", "127.0.0.2", "", "ssl-mode=VERIFY_CA&ssl-ca={tls}/ca.pem", ""},
      {"verify_ca_with_a_folder", "tls", "127.0.0.2", "", "ssl-capath=" + files.capath, ""},
      {"verify_ca_wrong_ca", "tls", "", "", "ssl-mode=VERIFY_CA&ssl-ca={tls}/other-ca.pem",
       "TLS/SSL error: self-signed certificate in certificate chain (certificate check of "
       "ssl-mode=VERIFY_CA: the server's certificate chain, checked against ssl-ca "
       "{tls}/other-ca.pem)"},
      {"verify_identity", "tls", "", "", "ssl-mode=VERIFY_IDENTITY&ssl-ca={tls}/ca.pem", ""},
      {"verify_identity_by_name", "tls", "localhost", "",
       "ssl-mode=VERIFY_IDENTITY&ssl-ca={tls}/ca.pem", ""},
      {"verify_identity_wrong_host", "tls", "127.0.0.2", "",
       "ssl-mode=VERIFY_IDENTITY&ssl-ca={tls}/ca.pem",
       "TLS/SSL error: Validation of SSL server certificate failed (host-name check of "
       "ssl-mode=VERIFY_IDENTITY: the server's certificate does not name 127.0.0.2)"},
      {"verify_identity_with_the_system_cas", "tls", "", "", "ssl-mode=VERIFY_IDENTITY",
       "TLS/SSL error: self-signed certificate in certificate chain (certificate check of "
       "ssl-mode=VERIFY_IDENTITY: the server's certificate chain, checked against the system's "
       "trusted CAs)"},
      {"revocation_list_without_the_server", "tls", "", "",
       "ssl-ca={tls}/ca.pem&ssl-crl=" + files.empty_crl, ""},
      {"revoked", "tls", "", "", "ssl-ca={tls}/ca.pem&ssl-crl=" + files.revoking_crl,
       "TLS/SSL error: certificate revoked (certificate check of ssl-mode=VERIFY_CA: the "
       "server's certificate chain, checked against ssl-ca {tls}/ca.pem and ssl-crl " +
           files.revoking_crl + ")"},
      {"revoked_in_a_folder", "tls", "", "", "ssl-ca={tls}/ca.pem&ssl-crlpath=" + files.crl_dir,
       "TLS/SSL error: certificate revoked (certificate check of ssl-mode=VERIFY_CA: the "
       "server's certificate chain, checked against ssl-ca {tls}/ca.pem and ssl-crlpath " +
           files.crl_dir + ")"},
      {"missing_ca", "tls", "", "", "ssl-ca={tls}/nowhere.pem",
       "ssl-ca file {tls}/nowhere.pem cannot be read: No such file or directory"},
      {"missing_capath", "tls", "", "", "ssl-capath={tls}/nowhere",
       "ssl-capath folder {tls}/nowhere cannot be read: No such file or directory"},
      {"ca_that_is_a_folder", "tls", "", "", "ssl-ca={tls}",
       "ssl-ca {tls} is a folder, not a file"},
      {"ca_that_is_no_certificate", "tls", "", "", "ssl-ca={tls}/client.key",
       "TLS/SSL error: no certificate or crl found (TLS settings: ssl-ca {tls}/client.key)"},
      {"tls_1_2", "tls", "", "", "ssl-mode=REQUIRED&tls-version=TLSv1.2", "", true, "TLSv1.2"},
      {"cipher", "tls", "", "",
       "ssl-mode=REQUIRED&tls-version=TLSv1.2&ssl-cipher=ECDHE-RSA-AES128-GCM-SHA256", "", true,
       "TLSv1.2", "ECDHE-RSA-AES128-GCM-SHA256"},
      {"tls_1_3_suite", "tls", "", "", "ssl-mode=REQUIRED&ssl-cipher=TLS_AES_128_GCM_SHA256", "",
       true, "TLSv1.3", "TLS_AES_128_GCM_SHA256"},
      {"no_such_cipher", "tls", "", "", "ssl-mode=REQUIRED&ssl-cipher=NO-SUCH-CIPHER",
       "TLS/SSL error: no cipher match (TLS settings: ssl-cipher NO-SUCH-CIPHER)"},
      // the server takes no connection without TLS
      {"disabled", "tls", "", "", "ssl-mode=DISABLED",
       "Access denied for user 'quarrow'@'127.0.0.1' (using password: YES)"},
      // a user created REQUIRE X509 logs in with the client certificate
      {"client_certificate", "tls", "", x509, "ssl-mode=REQUIRED&" + cert, ""},
      {"client_certificate_verified_server", "tls", "", x509,
       "ssl-mode=VERIFY_IDENTITY&ssl-ca={tls}/ca.pem&" + cert, ""},
      {"client_certificate_and_key_in_one_file", "tls", "", x509,
       "ssl-mode=REQUIRED&ssl-cert=" + files.combined, ""},
      {"no_client_certificate", "tls", "", x509, "ssl-mode=REQUIRED",
       "Access denied for user 'quarrow_x509'@'127.0.0.1' (using password: NO)"},
      {"client_certificate_without_its_key", "tls", "", x509,
       "ssl-mode=REQUIRED&ssl-cert={tls}/client.pem",
       "TLS/SSL error: unsupported (TLS settings: ssl-cert {tls}/client.pem, its key read from "
       "the ssl-cert file)"},
      {"client_key_of_another_certificate", "tls", "", x509,
       "ssl-mode=REQUIRED&ssl-cert={tls}/client.pem&ssl-key={tls}/server.key",
       "TLS/SSL error: key values mismatch (TLS settings: ssl-cert {tls}/client.pem, ssl-key "
       "{tls}/server.key)"},
      {"missing_client_key", "tls", "", x509,
       "ssl-mode=REQUIRED&ssl-cert={tls}/client.pem&ssl-key={tls}/nowhere.key",
       "ssl-key file {tls}/nowhere.key cannot be read: No such file or directory"},
      // a server without TLS
      {"plain_default", "plain", "", "", "", "", false},
      {"plain_disabled", "plain", "", "", "ssl-mode=DISABLED", "", false},
      {"plain_required", "plain", "", "", "ssl-mode=REQUIRED",
       "the server at 127.0.0.1:" + plain_port +
           " does not offer TLS, which ssl-mode=REQUIRED requires"},
      {"plain_ca_alone", "plain", "", "", "ssl-ca={tls}/ca.pem",
       "the server at 127.0.0.1:" + plain_port +
           " does not offer TLS, which ssl-mode=VERIFY_CA requires"},
      {"plain_verify_identity", "plain", "", "", "ssl-mode=VERIFY_IDENTITY&ssl-ca={tls}/ca.pem",
       "the server at 127.0.0.1:" + plain_port +
           " does not offer TLS, which ssl-mode=VERIFY_IDENTITY requires"},
      {"plain_client_certificate", "plain", "", "", "ssl-mode=REQUIRED&" + cert,
       "the server at 127.0.0.1:" + plain_port +
           " does not offer TLS, which ssl-mode=REQUIRED requires"},
      {"plain_socket_required", "plain", "socket", "",
       "ssl-mode=REQUIRED&socket=" + servers.socket(),
       "the server at " + servers.socket() +
           " does not offer TLS, which ssl-mode=REQUIRED requires"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string url =
        servers.url(tc.base, replace_all(tc.options, "{tls}", tls), tc.host, tc.user);
    auto db = db::Database::connect(url);
    if (!tc.error.empty()) {
      ASSERT_FALSE(db.has_value()) << url;
      EXPECT_EQ(db.error().message, replace_all(tc.error, "{tls}", tls));
      continue;
    }
    ASSERT_TRUE(db.has_value()) << url << "\n" << db.error().message;
    auto session = session_of(*db);
    ASSERT_TRUE(session.has_value()) << session.error().message;
    EXPECT_EQ(!session->cipher.empty(), tc.encrypted) << session->cipher;
    if (!tc.version.empty()) {
      EXPECT_EQ(session->version, tc.version);
    }
    if (!tc.cipher.empty()) {
      EXPECT_EQ(session->cipher, tc.cipher);
    }
    EXPECT_EQ(session->user, (tc.user.empty() ? "quarrow" : tc.user) + "@%");
  }
}

// A server (or anyone in between) that offers no TLS gets no login when the
// URL asks for TLS: the client stops after the server's greeting. A greeting
// without the TLS capability, and what comes back.
TEST(MysqlConnect, no_login_is_sent_to_a_server_without_tls) {
  support::SilentListener listener;
  support::TempDir dir;
  const std::string ca = (dir.path() / "ca.pem").string();
  support::write_file(ca, "not read before TLS starts\n");
  struct Case {
    std::string_view name;
    std::string options;
    bool login_sent;
  };
  const Case cases[] = {
      {"preferred", "", true},  // the fake server is seen as a server
      {"required", "ssl-mode=REQUIRED", false},
      {"verify_ca", "ssl-ca=" + ca, false},
      {"verify_identity", "ssl-mode=VERIFY_IDENTITY", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string received;
    std::thread server([&] {
      pollfd p{listener.fd(), POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return;
      const int fd = ::accept(listener.fd(), nullptr, nullptr);
      if (fd < 0) return;
      std::string payload(
          "\x0a"
          "5.5.5-10.11.0-fake",
          19);
      payload += std::string("\0\x01\0\0\0abcdefgh\0", 14);
      payload += std::string("\x0f\xa2\x2d\x02\0\x0a\0\x15", 8);  // no CLIENT_SSL (0x0800)
      payload += std::string(10, '\0');
      payload += std::string("ijklmnopqrst\0mysql_native_password\0", 35);
      std::string packet{static_cast<char>(payload.size()), 0, 0, 0};
      packet += payload;
      (void)::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
      char buffer[4096];
      for (;;) {
        pollfd r{fd, POLLIN, 0};
        if (::poll(&r, 1, 5000) != 1) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
        if (received.find("fake_user") != std::string::npos) break;
      }
      ::close(fd);
    });
    auto db =
        db::Database::connect("mysql://fake_user:pw@127.0.0.1:" + std::to_string(listener.port()) +
                              "/d" + (tc.options.empty() ? "" : "?" + tc.options));
    server.join();
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(received.find("fake_user") != std::string::npos, tc.login_sent) << db.error().message;
    if (!tc.login_sent) {
      EXPECT_EQ(received, "");
      EXPECT_TRUE(db.error().message.starts_with(
          "the server at 127.0.0.1:" + std::to_string(listener.port()) +
          " does not offer TLS, which ssl-mode="))
          << db.error().message;
    }
  }
}

// socket= and unix_socket= reach the server through its socket, also by a
// path with a "+" in it (a plus, not a space).
TEST(MysqlConnect, unix_sockets) {
  const Servers servers;
  if (!servers.with_plain()) GTEST_SKIP() << "needs scripts/test-servers.sh";
  support::TempDir dir;
  const auto plus = dir.path() / "my+1.sock";
  std::filesystem::create_symlink(servers.socket(), plus);
  const std::string cases[] = {
      "socket=" + servers.socket(),
      "unix_socket=" + servers.socket(),
      "unix-socket=" + plus.string(),
      "socket=" + replace_all(plus.string(), "+", "%2B"),
      "socket=" + plus.string() + "&ssl-mode=DISABLED",
  };
  for (const auto& options : cases) {
    SCOPED_TRACE(options);
    auto db =
        db::Database::connect("mysql://quarrow:quarrow-my-pw@localhost/quarrow_test?" + options);
    ASSERT_TRUE(db.has_value()) << db.error().message;
    auto session = session_of(*db);
    ASSERT_TRUE(session.has_value()) << session.error().message;
    EXPECT_EQ(session->host, "localhost");
  }
  auto missing = db::Database::connect(
      "mysql://u:p@/d?socket=" + replace_all((dir.path() / "my 2.sock").string(), " ", "%20"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Can't connect to local server through socket '" +
                                         (dir.path() / "my 2.sock").string() + "' (2)");
}

// connect-timeout bounds each attempt and names where it went; the pool's
// acquire time-out still cuts a longer one.
TEST(MysqlConnect, connect_timeout_against_a_server_that_never_answers) {
  support::SilentListener silent;
  const std::string at = "127.0.0.1:" + std::to_string(silent.port());
  const std::string lost =
      "Lost connection to server at 'handshake: reading initial communication packet', system "
      "error: 110";
  {
    const auto started = std::chrono::steady_clock::now();
    auto db = db::Database::connect("mysql://u:p@" + at + "/d?connect-timeout=1");
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().message, "timed out after 1 s connecting to " + at + ": " + lost);
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::milliseconds(2500));
  }
  {
    const auto started = std::chrono::steady_clock::now();
    auto db = db::Database::connect("mysql://u:p@" + at + "/d?connect_timeout=30",
                                    small_pool(2, std::chrono::milliseconds(1500)));
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().message, backend_suite::pool_timeout);
    ASSERT_NE(db.error().cause, nullptr);
    EXPECT_EQ(db.error().cause->message, "timed out after 2 s connecting to " + at + ": " + lost);
    EXPECT_LT(waited, std::chrono::milliseconds(3500));
  }
}

// init-command runs on every session the pool opens: after the server ended
// the session, the next one is read-only too.
TEST_F(MysqlTest, init_command_holds_for_every_session) {
  auto ro = db::Database::connect(
      url_ + "?init-command=SET%20SESSION%20tx_read_only=1,%20max_statement_time=0.5",
      small_pool(1, std::chrono::milliseconds(5000)));
  ASSERT_TRUE(ro.has_value()) << ro.error().message;
  const std::string refused =
      "error returned from database: 1792 (25006): Cannot execute statement in a READ ONLY "
      "transaction";
  const std::string stopped =
      "error returned from database: 1969 (70100): Query execution was interrupted "
      "(max_statement_time exceeded)";
  std::string first_id;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto id = fetch(*ro, MysqlTraits::whoami(), {"id"});
    ASSERT_TRUE(id.has_value()) << id.error().message;
    const std::string session = json::write(*(*id)[0].find("id"));
    if (round == 0) first_id = session;
    if (round == 1) {
      EXPECT_NE(session, first_id);
    }
    auto write = execute(*ro, MysqlTraits::add(5, "ro"));
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error().message, refused);
    auto both = transaction(*ro, {MysqlTraits::add(6, "ro")});
    ASSERT_FALSE(both.has_value());
    EXPECT_EQ(both.error().message, refused);
    auto slow = fetch(*ro, MysqlTraits::slow(), {"v"});
    ASSERT_FALSE(slow.has_value());
    EXPECT_EQ(slow.error().message, stopped);
    MysqlTraits::kill(*admin_, session);
  }
  EXPECT_EQ(count_pairs(), "0");

  auto bad = db::Database::connect(url_ + "?init-command=SET%20SESSION%20bogus=1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message,
            "init-command failed: error returned from database: 1193 (HY000): Unknown system "
            "variable 'bogus'");
}

}  // namespace
