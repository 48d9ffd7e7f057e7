// A schema of ten thousand tables on each backend: how long start-up and a
// refresh take, how long point selects wait on a fresh start, what the
// process holds after refreshes, and that the catalog answers stay what they
// are. The bounds are loose (a shared machine of two cores): a quadratic
// catalog read, a select waiting for a new connection to read the schema, or
// a refresh that keeps the old catalog's memory fails them.
//
// PostgreSQL and MySQL run only when QUARROW_TEST_PG_URL /
// QUARROW_TEST_MYSQL_URL name a server; each gets a database of its own (and
// on MySQL a user that sees only it), dropped afterwards.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json/value.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/json_text.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::J;
using support::shell_quote;

enum class Kind { Sqlite, Postgres, MySql };

constexpr int table_count = 10'000;
// Three times the targets of a quiet machine.
constexpr auto startup_bound = 6s;
constexpr auto refresh_bound = 6s;
constexpr auto select_bound = 150ms;
constexpr auto server_select_bound = 2000ms;
constexpr int clients = 10;

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string table_name(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "t%05d", i);
  return name;
}

// Ten columns, the first the primary key.
constexpr std::string_view columns =
    "(id integer PRIMARY KEY, a1 integer, a2 varchar(40), a3 integer, a4 varchar(40), "
    "a5 integer, a6 varchar(40), a7 integer, a8 varchar(40), a9 integer)";

double rss_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

int run(const std::string& command) { return std::system(command.c_str()); }

// A MySQL URL's parts: mysql://user:password@host:port/database
struct MysqlUrl {
  std::string user, password, host, port;
  explicit MysqlUrl(std::string_view url) {
    std::string_view rest = url.substr(std::string_view("mysql://").size());
    const auto at = rest.rfind('@');
    const std::string_view cred = rest.substr(0, at);
    std::string_view hostpart = rest.substr(at + 1);
    hostpart = hostpart.substr(0, hostpart.find('/'));
    user = cred.substr(0, cred.find(':'));
    password = cred.substr(cred.find(':') + 1);
    host = hostpart.substr(0, hostpart.rfind(':'));
    port = hostpart.substr(hostpart.rfind(':') + 1);
  }
  std::string client() const {
    return "MYSQL_PWD=" + shell_quote(password) + " mysql --protocol=TCP -h " + shell_quote(host) +
           " -P " + shell_quote(port) + " -u " + shell_quote(user);
  }
};

class BigSchemaTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    const std::string tag = "bigschema_" + std::to_string(::getpid());
    switch (GetParam()) {
      case Kind::Sqlite: set_up_sqlite(); break;
      case Kind::Postgres: set_up_postgres(tag); break;
      case Kind::MySql: set_up_mysql(tag); break;
    }
  }

  void TearDown() override {
    if (!cleanup_.empty()) run(cleanup_ + " > /dev/null 2>&1");
  }

  void set_up_sqlite() {
    schema_ = "main";
    const auto file = (dir_.path() / "big.db").string();
    url_ = "sqlite:" + file;
    std::string script = "BEGIN;\n";
    for (int i = 0; i < table_count; ++i)
      script += "CREATE TABLE " + table_name(i) + " " + std::string(columns) + ";\n";
    script += "COMMIT;\n";
    support::write_file(dir_.path() / "big.sql", script);
    ASSERT_EQ(run("sqlite3 -bail " + shell_quote(file) + " < " +
                  shell_quote((dir_.path() / "big.sql").string())),
              0);
  }

  void set_up_postgres(const std::string& tag) {
    const std::string admin = env_or_empty("QUARROW_TEST_PG_URL");
    if (admin.empty()) GTEST_SKIP() << "QUARROW_TEST_PG_URL is not set";
    schema_ = "s";
    url_ = admin.substr(0, admin.rfind('/') + 1) + tag;
    const std::string psql = "psql -X -q -v ON_ERROR_STOP=1 -d ";
    ASSERT_EQ(run(psql + shell_quote(admin) + " -c " + shell_quote("CREATE DATABASE " + tag)), 0);
    cleanup_ = psql + shell_quote(admin) + " -c " + shell_quote("DROP DATABASE " + tag);
    // One block, committing every 500 tables so that the locks of one
    // transaction stay few.
    const std::string block =
        "DO $$ BEGIN FOR i IN 0.." + std::to_string(table_count - 1) +
        " LOOP EXECUTE format('CREATE TABLE s.t%s " + std::string(columns) +
        "', lpad(i::text, 5, '0')); IF i % 500 = 499 THEN COMMIT; END IF; END LOOP; END $$";
    ASSERT_EQ(run(psql + shell_quote(url_) + " -c 'CREATE SCHEMA s' -c " + shell_quote(block)), 0);
  }

  void set_up_mysql(const std::string& tag) {
    const std::string admin = env_or_empty("QUARROW_TEST_MYSQL_URL");
    if (admin.empty()) GTEST_SKIP() << "QUARROW_TEST_MYSQL_URL is not set";
    const MysqlUrl server(admin);
    schema_ = tag;
    // A user that sees only this database: the catalog lists what it can read.
    const std::string password = "big-pw";
    url_ = "mysql://" + tag + ":" + password + "@" + server.host + ":" + server.port + "/" + tag;
    const std::string client = server.client();
    ASSERT_EQ(run("echo " +
                  shell_quote("CREATE DATABASE " + tag + "; CREATE USER '" + tag +
                              "'@'%' IDENTIFIED BY '" + password + "'; GRANT ALL ON " + tag +
                              ".* TO '" + tag + "'@'%';") +
                  " | " + client),
              0);
    cleanup_ = "echo " + shell_quote("DROP DATABASE " + tag + "; DROP USER '" + tag + "'@'%';") +
               " | " + client;
    // Each CREATE TABLE waits for its files to reach the disk: eight
    // clients at once overlap those waits. MEMORY tables have the fewest files.
    constexpr int streams = 8;
    std::string command;
    for (int s = 0; s < streams; ++s) {
      std::string script = "USE " + tag + ";\n";
      for (int i = s; i < table_count; i += streams)
        script += "CREATE TABLE " + table_name(i) + " " + std::string(columns) + " ENGINE=MEMORY;\n";
      const auto file = dir_.path() / ("big" + std::to_string(s) + ".sql");
      support::write_file(file, script);
      command += client + " < " + shell_quote(file.string()) + " & ";
    }
    ASSERT_EQ(run("(" + command + "wait) && test $(echo " +
                  shell_quote("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='" +
                              tag + "'") +
                  " | " + client + " -N) = " + std::to_string(table_count)),
              0);
  }

  json::Value call(support::HttpClient& client, std::string_view tool, const json::Value& args) {
    json::Object request{
        {"jsonrpc", "2.0"},
        {"id", 1},
        {"method", "tools/call"},
        {"params", json::Object{{"name", json::Value(tool)}, {"arguments", args}}}};
    auto r = client.request(
        "POST", "/mcp",
        {{"authorization", server_->authorization()}, {"content-type", "application/json"}},
        json::write(json::Value(std::move(request))));
    if (!r) {
      ADD_FAILURE() << tool << ": " << r.error();
      return {};
    }
    const json::Value body = J(r->body);
    const json::Value* result = body.find("result");
    const json::Value* error = result ? result->find("isError") : nullptr;
    EXPECT_TRUE(result != nullptr && (error == nullptr || !*error->if_bool()))
        << tool << ": " << r->body.substr(0, 300);
    const json::Value* content = result ? result->find("structuredContent") : nullptr;
    return content ? *content : json::Value();
  }

  support::TempDir dir_;
  std::string url_;
  std::string schema_;
  std::string cleanup_;
  std::optional<support::Quarrow> server_;
};

TEST_P(BigSchemaTest, catalog_of_ten_thousand_tables) {
  const auto started = Clock::now();
  server_.emplace(support::start_quarrow({{"DATABASE_URL", url_}}, 60s));
  const auto startup = Clock::now() - started;
  EXPECT_LE(startup, startup_bound);

  // Point selects on the last table from clients that arrive at once on a
  // fresh start: on SQLite none waits for a new connection to read the
  // schema.
  const json::Value select_args = json::Object{{"schema", json::Value(schema_)},
                                               {"table", json::Value(table_name(table_count - 1))},
                                               {"limit", json::Value(1)}};
  std::vector<std::chrono::milliseconds> waits(clients * 3);
  {
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        support::HttpClient client(server_->port);
        for (int k = 0; k < 3; ++k) {
          const auto at = Clock::now();
          call(client, "db_select", select_args);
          waits[static_cast<std::size_t>(c * 3 + k)] =
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - at);
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  // The servers' pools open a connection per client here (tens to hundreds
  // of milliseconds each on a busy machine), none of which reads the schema.
  EXPECT_LE(*std::max_element(waits.begin(), waits.end()),
            GetParam() == Kind::Sqlite ? select_bound : server_select_bound);

  support::HttpClient client(server_->port);
  // The answers: every table in listing order, the last one described, the
  // one schema.
  const json::Value tables =
      call(client, "db_list_tables", json::Object{{"schema", json::Value(schema_)}});
  const json::Array* list = tables.find("tables") ? tables.find("tables")->if_array() : nullptr;
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), static_cast<std::size_t>(table_count));
  for (std::size_t i = 0; i < list->size(); i += 997) {
    EXPECT_EQ((*list)[i], (json::Object{{"name", json::Value(table_name(static_cast<int>(i)))},
                                        {"schema", json::Value(schema_)}}));
  }
  EXPECT_EQ(list->back(), (json::Object{{"name", json::Value(table_name(table_count - 1))},
                                        {"schema", json::Value(schema_)}}));
  EXPECT_EQ(call(client, "db_list_schemas", json::Object{}),
            (json::Object{{"schemas", json::Array{json::Value(schema_)}}}));

  const json::Value described =
      call(client, "db_describe_table",
           json::Object{{"schema", json::Value(schema_)},
                        {"table", json::Value(table_name(table_count - 1))}});
  const json::Array* cols =
      described.find("columns") ? described.find("columns")->if_array() : nullptr;
  ASSERT_NE(cols, nullptr);
  ASSERT_EQ(cols->size(), 10u);
  struct Expected {
    std::string_view data_type, native_type;
    bool nullable;
  };
  // id, then a1 (integer) and a2 (varchar) as each backend reports them.
  const Expected sqlite[] = {{"INTEGER", "INTEGER", true},
                             {"INTEGER", "INTEGER", true},
                             {"varchar(40)", "varchar(40)", true}};
  const Expected postgres[] = {{"integer", "pg_catalog.int4", false},
                               {"integer", "pg_catalog.int4", true},
                               {"character varying", "pg_catalog.varchar", true}};
  const Expected mysql[] = {
      {"int", "int(11)", false}, {"int", "int(11)", true}, {"varchar", "varchar(40)", true}};
  const Expected* expected = GetParam() == Kind::Sqlite     ? sqlite
                             : GetParam() == Kind::Postgres ? postgres
                                                            : mysql;
  for (std::size_t i = 0; i < cols->size(); ++i) {
    SCOPED_TRACE(i);
    const std::string name = i == 0 ? "id" : "a" + std::to_string(i);
    const Expected& e = expected[i == 0 ? 0 : i % 2 == 1 ? 1 : 2];
    EXPECT_EQ((*cols)[i], (json::Object{{"name", json::Value(name)},
                                        {"data_type", json::Value(e.data_type)},
                                        {"native_type", json::Value(e.native_type)},
                                        {"nullable", json::Value(e.nullable)},
                                        {"primary_key", json::Value(i == 0)}}));
  }

  // Refreshes: each in time, and the old catalogs' memory goes back.
  std::this_thread::sleep_for(1500ms);
  const double rss_started = rss_mb(server_->process.pid());
  for (int i = 0; i < 3; ++i) {
    const auto at = Clock::now();
    const json::Value refreshed = call(client, "db_refresh_schema", json::Object{});
    EXPECT_LE(Clock::now() - at, refresh_bound) << "refresh " << i;
    EXPECT_EQ(refreshed, (json::Object{{"refreshed", json::Value(true)},
                                       {"table_count", json::Value(table_count)}}));
  }
  std::this_thread::sleep_for(1500ms);
  const double rss_refreshed = rss_mb(server_->process.pid());
  EXPECT_LE(rss_refreshed, 1.5 * rss_started + 16) << "started at " << rss_started << " MB";
  std::printf("[ bigschema ] start-up %.2f s, select max %lld ms, RSS %.1f -> %.1f MB\n",
              std::chrono::duration<double>(startup).count(),
              static_cast<long long>(std::max_element(waits.begin(), waits.end())->count()),
              rss_started, rss_refreshed);
}

INSTANTIATE_TEST_SUITE_P(backends, BigSchemaTest,
                         ::testing::Values(Kind::Sqlite, Kind::Postgres, Kind::MySql),
                         [](const ::testing::TestParamInfo<Kind>& param) {
                           return param.param == Kind::Sqlite     ? "sqlite"
                                  : param.param == Kind::Postgres ? "postgres"
                                                                  : "mysql";
                         });

}  // namespace
