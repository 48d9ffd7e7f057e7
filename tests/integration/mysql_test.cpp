// The MySQL backend against a live server (QUARROW_TEST_MYSQL_URL).

#include <gtest/gtest.h>
#include <mysql.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "backend_suite.hpp"
#include "db/database.hpp"
#include "db/mysql_url.hpp"
#include "db_support.hpp"
#include "support/sql.hpp"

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
    EXPECT_EQ(json::write(result->to_json()), tc.expected);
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

// Needs the server to offer TLS with certificates from QUARROW_TEST_MYSQL_CA.
TEST_F(MysqlTest, ssl_mode_decides_whether_and_how_tls_is_used) {
  const std::string ca = env_or_empty("QUARROW_TEST_MYSQL_CA");
  if (ca.empty()) GTEST_SKIP() << "QUARROW_TEST_MYSQL_CA is not set";
  const std::string sep = url_.find('?') == std::string::npos ? "?" : "&";
  struct Case {
    std::string_view name;
    std::string options;
    bool tls;
    std::string error;  // start of the message when connecting fails
  };
  const Case cases[] = {
      {"default_prefers_tls", "", true, ""},
      {"disabled", "ssl-mode=DISABLED", false, ""},
      {"preferred", "ssl-mode=PREFERRED", true, ""},
      {"required", "ssl-mode=REQUIRED", true, ""},
      {"verify_ca", "ssl-mode=VERIFY_CA&ssl-ca=" + ca, true, ""},
      {"verify_identity", "ssl-mode=VERIFY_IDENTITY&ssl-ca=" + ca, true, ""},
      {"verify_without_ca", "ssl-mode=VERIFY_CA", false, "TLS/SSL error"},
  };
  const db::Statement cipher{
      "SELECT JSON_EXTRACT(JSON_ARRAY(VARIABLE_VALUE), '$[0]') AS c FROM "
      "information_schema.SESSION_STATUS WHERE VARIABLE_NAME = 'Ssl_cipher'",
      {}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto db = db::Database::connect(tc.options.empty() ? url_ : url_ + sep + tc.options);
    if (!tc.error.empty()) {
      ASSERT_FALSE(db.has_value());
      EXPECT_EQ(db.error().message.substr(0, tc.error.size()), tc.error) << db.error().message;
      continue;
    }
    ASSERT_TRUE(db.has_value()) << db.error().message;
    auto rows = fetch(*db, cipher, {"c"});
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(*(*rows)[0].find("c") != Value(""), tc.tls) << json::write((*rows)[0]);
  }
}

}  // namespace
