// Sessions as the database URL makes them, seen through the tools of a
// running quarrow: read-only and time-limited PostgreSQL sessions through the
// `options` parameter (kept across a reconnect), a read-only SQLite file
// through mode=ro; and start-ups the URL ends with status 1, saying what is
// wrong without a piece of the password. PostgreSQL cases run when
// QUARROW_TEST_PG_URL (and for TLS QUARROW_TEST_PG_TLS_URL,
// QUARROW_TEST_TLS_DIR) name servers of scripts/test-servers.sh.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/json_text.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using support::J;
using support::shell_quote;

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Runs a command; its standard output, trimmed, or a test failure.
std::string run(const std::string& command, const support::TempDir& dir) {
  const auto out = dir.path() / "command.out";
  const int rc = std::system((command + " > " + shell_quote(out.string()) + " 2>&1").c_str());
  std::string text = support::read_file(out);
  EXPECT_EQ(rc, 0) << command << "\n" << text;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A quarrow serving `url`, and tools/call through it.
class Served {
 public:
  explicit Served(const std::string& url)
      : quarrow_(support::start_quarrow({{"DATABASE_URL", url}})), client_(quarrow_.port) {}

  struct Outcome {
    json::Value content;
    bool is_error = false;
  };
  Outcome call(std::string_view tool, std::string_view arguments) {
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
                             std::string(tool) + R"(","arguments":)" + std::string(arguments) +
                             "}}";
    auto r = client_.request(
        "POST", "/mcp",
        {{"authorization", quarrow_.authorization()}, {"content-type", "application/json"}}, body);
    if (!r) {
      ADD_FAILURE() << r.error() << "\n" << quarrow_.process.out();
      return {};
    }
    const json::Value reply = J(r->body);
    const json::Value* result = reply.find("result");
    if (result == nullptr) {
      ADD_FAILURE() << r->body;
      return {};
    }
    const json::Value* flag = result->find("isError");
    return {*result->find("structuredContent"),
            flag != nullptr && flag->if_bool() != nullptr && *flag->if_bool()};
  }
  json::Value ok(std::string_view tool, std::string_view arguments) {
    Outcome o = call(tool, arguments);
    EXPECT_FALSE(o.is_error) << tool << " -> " << json::write(o.content);
    return o.content;
  }
  std::string error(std::string_view tool, std::string_view arguments) {
    Outcome o = call(tool, arguments);
    EXPECT_TRUE(o.is_error) << tool << " -> " << json::write(o.content);
    const json::Value* m = o.content.find("error");
    return m != nullptr && m->is_string() ? *m->if_string() : json::write(o.content);
  }

 private:
  support::Quarrow quarrow_;
  support::HttpClient client_;
};

// The URL with `query` added.
std::string with_query(const std::string& url, const std::string& query) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + query;
}

// A scratch schema on the plain PostgreSQL server, set up and dropped with
// psql; sessions of quarrow are told apart by their application_name.
class PostgresSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = env_or_empty("QUARROW_TEST_PG_URL");
    if (url_.empty()) GTEST_SKIP() << "QUARROW_TEST_PG_URL is not set";
    schema_ = "e2e_conn_" + std::to_string(::getpid());
    psql("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE; CREATE SCHEMA " + schema_ +
         "; CREATE TABLE " + schema_ +
         ".items (id serial PRIMARY KEY, name text NOT NULL);"
         "INSERT INTO " +
         schema_ + ".items (name) VALUES ('a');");
  }
  void TearDown() override {
    if (!schema_.empty()) psql("DROP SCHEMA " + schema_ + " CASCADE");
  }

  std::string psql(const std::string& sql) {
    return run(
        "psql -X -q -At -v ON_ERROR_STOP=1 -d " + shell_quote(url_) + " -c " + shell_quote(sql),
        dir_);
  }
  // The server processes of quarrow's sessions, by application_name.
  std::string sessions(const std::string& name) {
    return psql(
        "SELECT coalesce(string_agg(pid::text, ',' ORDER BY pid), '') FROM "
        "pg_stat_activity WHERE application_name = '" +
        name + "'");
  }
  // Ends them from outside, as an administrator or a failover would.
  void terminate(const std::string& name) {
    psql(
        "SELECT count(pg_terminate_backend(pid, 5000)) FROM pg_stat_activity WHERE "
        "application_name = '" +
        name + "'");
  }
  std::string args(const std::string& rest) const {
    return R"({"schema": ")" + schema_ + R"(", "table": "items")" + rest + "}";
  }

  support::TempDir dir_;
  std::string url_, schema_;
};

// default_transaction_read_only through `options`: every write is refused
// with the server's message, in a db_transaction too (its BEGIN starts a
// read-only transaction), and again after quarrow's sessions were ended and
// it had to open new ones.
TEST_F(PostgresSessions, read_only_through_options) {
  Served q(
      with_query(url_,
                 "application_name=qe2e_ro&options=-c%20default_transaction_read_only%3Don%20-c%"
                 "20statement_timeout%3D5s"));
  const auto refused = [&] {
    EXPECT_EQ(q.ok("db_select", args(R"(, "columns": ["name"])")),
              J(R"({"count": 1, "rows": [{"name": "a"}]})"));
    EXPECT_EQ(q.error("db_insert", args(R"(, "values": {"name": "b"})")),
              "error returned from database: cannot execute INSERT in a read-only transaction");
    EXPECT_EQ(q.error("db_update", args(R"(, "values": {"name": "b"}, "filters": {"id": 1})")),
              "error returned from database: cannot execute UPDATE in a read-only transaction");
    EXPECT_EQ(q.error("db_delete", args(R"(, "filters": {"id": 1})")),
              "error returned from database: cannot execute DELETE in a read-only transaction");
    EXPECT_EQ(q.error("db_transaction", R"({"operations": [{"operation": "insert", "schema": ")" +
                                            schema_ +
                                            R"(", "table": "items", "values": {"name": "c"}}]})"),
              "error returned from database: cannot execute INSERT in a read-only transaction");
  };
  refused();
  const std::string before = sessions("qe2e_ro");
  ASSERT_FALSE(before.empty());
  terminate("qe2e_ro");
  refused();
  const std::string after = sessions("qe2e_ro");
  EXPECT_FALSE(after.empty());
  EXPECT_NE(after, before);  // new sessions, opened from the same URL
  EXPECT_EQ(psql("SELECT string_agg(name, ',') FROM " + schema_ + ".items"), "a");
}

// statement_timeout through `options`: an insert that a trigger makes slow is
// stopped by the server, alone or in a transaction, before and after a
// reconnect, while quick writes go through.
TEST_F(PostgresSessions, time_limited_through_options) {
  psql("CREATE FUNCTION " + schema_ +
       ".nap() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN PERFORM pg_sleep(5); RETURN NEW; "
       "END$$; CREATE TABLE " +
       schema_ + ".slow (id serial PRIMARY KEY, name text); CREATE TRIGGER nap BEFORE INSERT ON " +
       schema_ + ".slow FOR EACH ROW EXECUTE FUNCTION " + schema_ + ".nap()");
  Served q(with_query(url_, "application_name=qe2e_limit&options=-c%20statement_timeout%3D500"));
  const std::string slow =
      R"({"schema": ")" + schema_ + R"(", "table": "slow", "values": {"name": "x"}})";
  const std::string stopped =
      "error returned from database: canceling statement due to statement timeout";
  const auto limited = [&] {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(q.error("db_insert", slow), stopped);
    EXPECT_EQ(q.error("db_transaction", R"({"operations": [{"operation": "insert", "schema": ")" +
                                            schema_ +
                                            R"(", "table": "slow", "values": {"name": "y"}}]})"),
              stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  };
  limited();
  EXPECT_EQ(q.ok("db_insert", args(R"(, "values": {"name": "b"})")),
            J(R"({"rows": [{"id": 2, "name": "b"}], "rows_affected": 1})"));
  terminate("qe2e_limit");
  limited();
  EXPECT_EQ(psql("SELECT count(*) FROM " + schema_ + ".slow"), "0");
}

// mode=ro opens the file read-only: SQLite refuses every write with its own
// message, and the file is left as it was.
TEST(sqlite_sessions, read_only_file) {
  support::TempDir dir;
  const std::string file = (dir.path() / "ro.db").string();
  run("sqlite3 " + shell_quote(file) + " " +
          shell_quote("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT); "
                      "INSERT INTO items (name) VALUES ('a')"),
      dir);
  Served q("sqlite://" + file + "?mode=ro");
  const std::string readonly =
      "error returned from database: (code: 8) attempt to write a readonly database";
  EXPECT_EQ(q.ok("db_select", R"({"schema": "main", "table": "items", "columns": ["name"]})"),
            J(R"({"count": 1, "rows": [{"name": "a"}]})"));
  EXPECT_EQ(
      q.error("db_insert", R"({"schema": "main", "table": "items", "values": {"name": "b"}})"),
      readonly);
  EXPECT_EQ(q.error("db_delete", R"({"schema": "main", "table": "items", "allow_all": true})"),
            readonly);
  EXPECT_EQ(q.error("db_transaction", R"({"operations": [{"operation": "update", "schema": "main",
                "table": "items", "values": {"name": "c"}, "filters": {"id": 1}}]})"),
            readonly);
  EXPECT_EQ(run("sqlite3 " + shell_quote(file) + " 'SELECT group_concat(name) FROM items'", dir),
            "a");
}

// ---------------------------------------------------------------------------
// Start-ups the URL ends

struct Ended {
  int code = -1;
  std::string out, err;
};

Ended start_up(const std::string& url, std::map<std::string, std::string> env = {}) {
  env["DATABASE_URL"] = url;
  env["NO_COLOR"] = "1";
  support::ProcessOptions o;
  o.env = std::move(env);
  auto p = support::Process::start(o);
  auto st = p.wait(30s);
  EXPECT_TRUE(st.has_value()) << url;
  return {st && st->exited ? st->code : -1, p.out(), p.err()};
}

// Passwords that are broken percent sequences themselves, in URLs that do
// not parse, with every log line on: exit 1, and no two consecutive bytes of
// the password anywhere in what the process wrote.
TEST(startup_urls, no_piece_of_the_password_is_written) {
  const std::string password = "Kx7%Zq";
  const std::vector<std::string> urls = {
      "postgres://app:" + password + "@127.0.0.1:1/shop",
      "postgresql://app:" + password + "@127.0.0.1:1/shop?sslmode=require",
      "postgres:app:" + password + "@127.0.0.1/shop",
      "postgres://127.0.0.1:1/shop?password=" + password,
      "postgres://app:" + password + "@[::1/shop",
      "sqlite://app:" + password + "@/tmp/shop.db",
      "sqlite:shop.db?password=" + password,
      "sqlite:shop.db?password=Kx7Zq",
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    const Ended e = start_up(url, {{"LOG_LEVEL", "trace"}});
    EXPECT_EQ(e.code, 1);
    EXPECT_TRUE(e.err.starts_with("Error: ")) << e.err;
    for (std::size_t i = 0; i + 2 <= password.size(); ++i) {
      const std::string piece = password.substr(i, 2);
      EXPECT_EQ(e.err.find(piece), std::string::npos) << piece << " in " << e.err;
      EXPECT_EQ(e.out.find(piece), std::string::npos) << piece << " in " << e.out;
    }
  }
  // The whole report, for the first of them.
  const Ended e = start_up(urls[0]);
  EXPECT_EQ(e.err,
            "Error: invalid database URL postgres://app:***@127.0.0.1:1/shop: bad "
            "percent-encoding in the password: each \"%\" must begin an escape of two hex digits "
            "(\"%\" itself is written %25)\n");
}

// Against a server without TLS, every URL that asks for TLS (or names an
// option libpq does not know) ends start-up with status 1 before anything is
// served; against the TLS-only server, a wrong CA or a name the certificate
// does not hold does too, each saying which check failed.
TEST(startup_urls, tls_asked_for_is_never_dropped) {
  const std::string plain = env_or_empty("QUARROW_TEST_PG_URL");
  if (plain.empty()) GTEST_SKIP() << "QUARROW_TEST_PG_URL is not set";
  struct Case {
    std::string name, url, message;  // message: a part of standard error
  };
  std::vector<Case> cases = {
      {"require", with_query(plain, "sslmode=require"),
       "server does not support SSL, but SSL was required"},
      {"verify_ca", with_query(plain, "sslmode=verify-ca"),
       "server does not support SSL, but SSL was required"},
      {"verify_full", with_query(plain, "sslmode=verify-full"),
       "server does not support SSL, but SSL was required"},
      {"jdbc_ssl", with_query(plain, "ssl=true"),
       "server does not support SSL, but SSL was required"},
      {"misspelt_mode", with_query(plain, "sslmode=REQUIRE"),
       R"(invalid sslmode value: "REQUIRE")"},
      {"other_clients_option", with_query(plain, "ssl-mode=REQUIRED"),
       R"(invalid URI query parameter: "ssl-mode")"},
      {"unknown_option", with_query(plain, "sslmode=require&no_such_option=1"),
       R"(invalid URI query parameter: "no_such_option")"},
  };
  const std::string tls = env_or_empty("QUARROW_TEST_PG_TLS_URL");
  const std::string tls_dir = env_or_empty("QUARROW_TEST_TLS_DIR");
  if (!tls.empty() && !tls_dir.empty()) {
    std::string alias = tls;
    alias.replace(alias.find("@127.0.0.1:"), 11, "@127.0.0.2:");
    cases.push_back({"wrong_ca",
                     with_query(tls, "sslmode=verify-ca&sslrootcert=" + tls_dir + "/other-ca.pem"),
                     "SSL error: certificate verify failed"});
    cases.push_back(
        {"wrong_host_name",
         with_query(alias, "sslmode=verify-full&sslrootcert=" + tls_dir + "/ca.pem"),
         R"(server certificate for "localhost" (and 1 other name) does not match host name "127.0.0.2")"});
  }
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Ended e = start_up(tc.url);
    EXPECT_EQ(e.code, 1);
    EXPECT_TRUE(e.err.starts_with("Error: ")) << e.err;
    EXPECT_NE(e.err.find(tc.message), std::string::npos) << e.err;
    EXPECT_EQ(e.err.find("MCP Basic Auth credentials"), std::string::npos) << e.err;
    EXPECT_EQ(e.err.find("quarrow-pg-pw"), std::string::npos) << e.err;
  }
}

// The URL forms of the README that reach a server, each serving tools.
TEST(startup_urls, socket_and_tls_urls_serve) {
  const std::string plain = env_or_empty("QUARROW_TEST_PG_URL");
  const std::string socket_dir = env_or_empty("QUARROW_TEST_PG_SOCKET_DIR");
  const std::string tls = env_or_empty("QUARROW_TEST_PG_TLS_URL");
  const std::string tls_dir = env_or_empty("QUARROW_TEST_TLS_DIR");
  if (plain.empty() || socket_dir.empty() || tls.empty() || tls_dir.empty())
    GTEST_SKIP() << "needs QUARROW_TEST_PG_URL, QUARROW_TEST_PG_SOCKET_DIR, "
                    "QUARROW_TEST_PG_TLS_URL and QUARROW_TEST_TLS_DIR";
  const std::string port =
      plain.substr(plain.rfind(':') + 1, plain.rfind('/') - plain.rfind(':') - 1);
  const std::string database = plain.substr(plain.rfind('/') + 1);
  const std::string urls[] = {
      "postgresql:///" + database + "?host=" + socket_dir + "&port=" + port + "&user=postgres",
      with_query(tls, "sslmode=verify-full&sslrootcert=" + tls_dir + "/ca.pem&sslcert=" + tls_dir +
                          "/client.pem&sslkey=" + tls_dir + "/client.key"),
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    Served q(url);
    const json::Value schemas = q.ok("db_list_schemas", "{}");
    ASSERT_NE(schemas.find("schemas"), nullptr) << json::write(schemas);
  }
}

}  // namespace
