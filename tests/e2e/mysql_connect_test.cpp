// build/quarrow started with mysql: URLs as operators write them: options
// that ask for TLS or that nobody reads end start-up, TLS failures and time-
// outs say what failed, no piece of a password is printed, sockets work, and
// sessions made read-only or time-limited by init-command stay so through the
// tools, also after the server ended a session.
//
// Runs against the servers of scripts/test-servers.sh (QUARROW_TEST_MYSQL_URL,
// QUARROW_TEST_MYSQL_TLS_URL, QUARROW_TEST_MYSQL_SOCKET, QUARROW_TEST_TLS_DIR).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/tcp_listener.hpp"
#include "tools_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using tools_e2e::env_or_empty;
using tools_e2e::replace_all;
using tools_e2e::ToolOutcome;

constexpr std::string_view known =
    " (known options: charset, connect-timeout, default-character-set, init-command, socket, "
    "ssl-ca, ssl-capath, ssl-cert, ssl-cipher, ssl-crl, ssl-crlpath, ssl-key, ssl-mode, "
    "tls-version, unix-socket)";

// mysql://user:password@host:port/database, in its parts.
struct UrlParts {
  std::string user, password, host, port, database;
};

UrlParts parts_of(std::string_view url) {
  UrlParts p;
  url.remove_prefix(std::string_view("mysql://").size());
  const auto at = url.rfind('@');
  const std::string_view cred = url.substr(0, at);
  std::string_view rest = url.substr(at + 1);
  const auto colon = cred.find(':');
  p.user = cred.substr(0, colon);
  p.password = colon == std::string_view::npos ? "" : cred.substr(colon + 1);
  const std::string_view hostport = rest.substr(0, rest.find('/'));
  p.host = hostport.substr(0, hostport.rfind(':'));
  p.port = hostport.substr(hostport.rfind(':') + 1);
  p.database = rest.substr(hostport.size() + 1);
  return p;
}

class MysqlServers : public ::testing::Test {
 protected:
  void SetUp() override {
    plain_ = env_or_empty("QUARROW_TEST_MYSQL_URL");
    tls_ = env_or_empty("QUARROW_TEST_MYSQL_TLS_URL");
    tls_dir_ = env_or_empty("QUARROW_TEST_TLS_DIR");
    socket_ = env_or_empty("QUARROW_TEST_MYSQL_SOCKET");
    if (plain_.empty() || tls_.empty() || tls_dir_.empty() || socket_.empty()) {
      GTEST_SKIP() << "needs the servers of scripts/test-servers.sh";
    }
  }

  // How start-up ended: the exit status and everything written.
  struct Ended {
    std::optional<support::ExitStatus> status;
    std::string out, err;
    std::chrono::milliseconds took{};
  };
  static Ended start_and_wait(const std::string& url) {
    support::ProcessOptions o;
    o.env = {{"DATABASE_URL", url}, {"NO_COLOR", "1"}, {"PORT", "0"}};
    const auto started = std::chrono::steady_clock::now();
    auto p = support::Process::start(o);
    auto st = p.wait(30s);
    Ended e{st, p.out(), p.err(),
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  started)};
    if (!st) p.signal(SIGKILL);
    return e;
  }

  // Runs statements as the plain server's quarrow user, through the
  // server's own client; returns what it printed.
  std::string admin(const std::string& statements) {
    const UrlParts p = parts_of(plain_);
    const auto script = dir_.path() / "admin.sql";
    const auto output = dir_.path() / "admin.out";
    support::write_file(script, statements + ";\n");
    const std::string command = "MYSQL_PWD=" + support::shell_quote(p.password) +
                                " mariadb --no-defaults --protocol=TCP -N -B -h " + p.host +
                                " -P " + p.port + " -u " + support::shell_quote(p.user) + " < " +
                                support::shell_quote(script.string()) + " > " +
                                support::shell_quote(output.string()) + " 2>&1";
    const int rc = std::system(command.c_str());
    EXPECT_EQ(rc, 0) << statements << "\n" << support::read_file(output);
    return support::read_file(output);
  }

  // The plain server's URL, with another database or options.
  std::string plain(std::string_view options = {}, std::string_view database = {}) const {
    std::string url = plain_;
    if (!database.empty()) url = url.substr(0, url.rfind('/') + 1) + std::string(database);
    return options.empty() ? url : url + "?" + std::string(options);
  }

  std::string plain_, tls_, tls_dir_, socket_;
  support::TempDir dir_;
};

// A quarrow serving one URL, and tools/call through it.
class Served {
 public:
  explicit Served(const std::string& url)
      : q_(support::start_quarrow({{"DATABASE_URL", url}})), c_(q_.port) {}

  ToolOutcome call(std::string_view tool, const std::string& arguments) {
    json::Object params{{"name", json::Value(tool)}, {"arguments", support::J(arguments)}};
    json::Object request{
        {"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", std::move(params)}};
    auto r =
        c_.request("POST", "/mcp",
                   {{"authorization", q_.authorization()}, {"content-type", "application/json"}},
                   json::write(json::Value(std::move(request))));
    if (!r) {
      ADD_FAILURE() << r.error() << "\n" << q_.process.out();
      return {};
    }
    const json::Value body = support::J(r->body);
    const json::Value* result = body.find("result");
    if (result == nullptr) {
      ADD_FAILURE() << r->body;
      return {};
    }
    ToolOutcome out;
    if (const json::Value* c = result->find("structuredContent")) out.content = *c;
    const json::Value* flag = result->find("isError");
    out.is_error = flag != nullptr && flag->if_bool() != nullptr && *flag->if_bool();
    return out;
  }

  // The error a call ends with ("" when it succeeds).
  std::string error_of(std::string_view tool, const std::string& arguments) {
    ToolOutcome out = call(tool, arguments);
    if (!out.is_error) return "";
    const json::Value* m = out.content.find("error");
    return m != nullptr && m->if_string() != nullptr ? *m->if_string() : json::write(out.content);
  }

  support::Quarrow& quarrow() { return q_; }

 private:
  support::Quarrow q_;
  support::HttpClient c_;
};

// Against a server without TLS, every option that asks for TLS (as this or
// another client spells it) or that nothing reads ends start-up with exit
// status 1 and says why; none of them is served in plain text.
TEST_F(MysqlServers, options_asking_for_tls_or_unknown_end_startup) {
  const std::string ca = tls_dir_ + "/ca.pem";
  const std::string at = "127.0.0.1:" + parts_of(plain_).port;
  const std::string tls_hint =
      "; TLS is asked for with ssl-mode=REQUIRED, VERIFY_CA or VERIFY_IDENTITY";
  auto no_tls = [&](std::string_view mode) {
    return "the server at " + at + " does not offer TLS, which ssl-mode=" + std::string(mode) +
           " requires";
  };
  struct Case {
    std::string options;
    std::string error;
  };
  const Case cases[] = {
      {"ssl=true", "invalid database URL: unknown option ssl" + tls_hint + std::string(known)},
      {"tls=true", "invalid database URL: unknown option tls" + tls_hint + std::string(known)},
      {"useSSL=true&requireSSL=true",
       "invalid database URL: unknown option useSSL" + tls_hint + std::string(known)},
      {"ssl-verify-server-cert=true",
       "invalid database URL: unknown option ssl-verify-server-cert; the server's certificate "
       "and host name are verified with ssl-mode=VERIFY_IDENTITY (the certificate alone with "
       "ssl-mode=VERIFY_CA)" +
           std::string(known)},
      {"ssl-ca=" + ca, no_tls("VERIFY_CA")},
      {"sslca=" + ca,
       "invalid database URL: unknown option sslca; did you mean ssl-ca?" + std::string(known)},
      {"no-such-option=1",
       "invalid database URL: unknown option no-such-option" + std::string(known)},
      {"ssl-mode=REQUIRED", no_tls("REQUIRED")},
      {"ssl_mode=REQUIRED&tls-version=TLSv1.3", no_tls("REQUIRED")},
      {"ssl-mode=VERIFY_CA&ssl-ca=" + ca, no_tls("VERIFY_CA")},
      {"ssl-capath=" + tls_dir_, no_tls("VERIFY_CA")},
      {"sslmode=VERIFY_IDENTITY", no_tls("VERIFY_IDENTITY")},
      {"ssl-mode=REQUIRED&ssl-cert=" + tls_dir_ + "/client.pem&ssl-key=" + tls_dir_ + "/client.key",
       no_tls("REQUIRED")},
      {"ssl-mode=VERIFY_CA",
       "invalid database URL: ssl-mode=VERIFY_CA needs ssl-ca or ssl-capath, the CA that signed "
       "the server's certificate"},
      {"ssl-mode=PREFERRED&ssl-ca=" + ca,
       "invalid database URL: ssl-ca serves to verify the server's certificate, which "
       "ssl-mode=VERIFY_CA or VERIFY_IDENTITY does; ssl-mode=PREFERRED does not verify it"},
      {"ssl-mode=REQUIRED&ssl-mode=DISABLED", "invalid database URL: option ssl-mode given twice"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.options);
    const Ended e = start_and_wait(plain(tc.options));
    ASSERT_TRUE(e.status.has_value()) << "still running";
    EXPECT_TRUE(e.status->exited && e.status->code == 1) << support::describe(e.status);
    EXPECT_EQ(e.err, "Error: " + tc.error + "\n");
    EXPECT_EQ(e.out, "");
  }
}

// Against the TLS-only server: a CA that did not sign its certificate and an
// address its certificate does not name end start-up and say which check
// failed; VERIFY_CA takes that address, and a client certificate logs in.
TEST_F(MysqlServers, tls_checks_at_startup) {
  const std::string ca = tls_dir_ + "/ca.pem";
  const std::string tls_at_2 = replace_all(tls_, "127.0.0.1", "127.0.0.2");
  struct Case {
    std::string name, url, error;
  };
  const Case failing[] = {
      {"wrong_ca", tls_ + "?ssl-ca=" + tls_dir_ + "/other-ca.pem",
       "TLS/SSL error: self-signed certificate in certificate chain (certificate check of "
       "ssl-mode=VERIFY_CA: the server's certificate chain, checked against ssl-ca " +
           tls_dir_ + "/other-ca.pem)"},
      {"wrong_host", tls_at_2 + "?ssl-mode=VERIFY_IDENTITY&ssl-ca=" + ca,
       "TLS/SSL error: Validation of SSL server certificate failed (host-name check of "
       "ssl-mode=VERIFY_IDENTITY: the server's certificate does not name 127.0.0.2)"},
      {"missing_ca", tls_ + "?ssl-ca=" + tls_dir_ + "/gone.pem",
       "ssl-ca file " + tls_dir_ + "/gone.pem cannot be read: No such file or directory"},
  };
  for (const auto& tc : failing) {
    SCOPED_TRACE(tc.name);
    const Ended e = start_and_wait(tc.url);
    ASSERT_TRUE(e.status.has_value()) << "still running";
    EXPECT_TRUE(e.status->exited && e.status->code == 1) << support::describe(e.status);
    EXPECT_EQ(e.err, "Error: " + tc.error + "\n");
  }

  const UrlParts p = parts_of(tls_);
  const std::string serving[] = {
      tls_at_2 + "?ssl-mode=VERIFY_CA&ssl-ca=" + ca,
      "mysql://quarrow_x509@127.0.0.1:" + p.port + "/" + p.database +
          "?ssl-mode=VERIFY_IDENTITY&ssl-ca=" + ca + "&ssl-cert=" + tls_dir_ +
          "/client.pem&ssl-key=" + tls_dir_ + "/client.key",
  };
  for (const auto& url : serving) {
    SCOPED_TRACE(url);
    Served s(url);
    const ToolOutcome out = s.call("db_list_schemas", "{}");
    EXPECT_FALSE(out.is_error) << json::write(out.content);
  }
}

// A URL that does not parse is reported with its password replaced; nothing
// the process writes holds a piece of the password, whatever it holds.
TEST_F(MysqlServers, no_piece_of_a_password_is_printed) {
  const UrlParts p = parts_of(plain_);
  const std::string hostport = "127.0.0.1:" + p.port;
  const std::string hint =
      " (a /, ?, # or @ in the user name or password must be percent-encoded: %2F, %3F, %23, "
      "%40)";
  struct Case {
    std::string password, error;
  };
  const Case cases[] = {
      {"s3cr%zzet", "invalid database URL mysql://quarrow:***@" + hostport +
                        "/quarrow_test: bad percent-encoding in the password"},
      {"tr%4", "invalid database URL mysql://quarrow:***@" + hostport +
                   "/quarrow_test: bad percent-encoding in the password"},
      {"pa@ss%2", "invalid database URL mysql://quarrow:***@" + hostport +
                      "/quarrow_test: a character that must be percent-encoded in the password"},
      {"k9/x7%q", "invalid database URL mysql://quarrow:***@" + hostport +
                      "/quarrow_test: the port must be a number from 1 to 65535" + hint},
      {"w7?zq", "invalid database URL mysql://quarrow:***@" + hostport +
                    "/quarrow_test: the port must be a number from 1 to 65535" + hint},
      // parses, and the server refuses it
      {"wr0ngk3y", "Access denied for user 'quarrow'@'127.0.0.1' (using password: YES)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.password);
    const Ended e =
        start_and_wait("mysql://quarrow:" + tc.password + "@" + hostport + "/quarrow_test");
    ASSERT_TRUE(e.status.has_value()) << "still running";
    EXPECT_TRUE(e.status->exited && e.status->code == 1) << support::describe(e.status);
    EXPECT_EQ(e.err, "Error: " + tc.error + "\n");
    for (std::size_t i = 0; i + 3 <= tc.password.size(); ++i) {
      const std::string piece = tc.password.substr(i, 3);
      EXPECT_EQ(e.err.find(piece), std::string::npos) << piece;
      EXPECT_EQ(e.out.find(piece), std::string::npos) << piece;
    }
  }
}

// A server that accepts the connection and never answers: start-up ends
// after about the connect-timeout the URL gives, naming the server; a longer
// one is cut by the pool's 10 seconds.
TEST_F(MysqlServers, connect_timeout_names_the_server) {
  support::SilentListener silent;
  const std::string at = "127.0.0.1:" + std::to_string(silent.port());
  const std::string lost =
      "Lost connection to server at 'handshake: reading initial communication packet', system "
      "error: 110";
  {
    const Ended e = start_and_wait("mysql://u:p@" + at + "/d?connect-timeout=2");
    ASSERT_TRUE(e.status.has_value()) << "still running";
    EXPECT_TRUE(e.status->exited && e.status->code == 1) << support::describe(e.status);
    EXPECT_EQ(e.err, "Error: timed out after 2 s connecting to " + at + ": " + lost + "\n");
    EXPECT_GE(e.took, 1900ms);
    EXPECT_LT(e.took, 4500ms);
  }
  {
    const Ended e = start_and_wait("mysql://u:p@" + at + "/d?connect-timeout=60");
    ASSERT_TRUE(e.status.has_value()) << "still running";
    EXPECT_TRUE(e.status->exited && e.status->code == 1) << support::describe(e.status);
    EXPECT_EQ(e.err,
              "Error: pool timed out while waiting for an open connection\n\nCaused by:\n    "
              "timed out after 10 s connecting to " +
                  at + ": " + lost + "\n");
    EXPECT_GE(e.took, 9500ms);
    EXPECT_LT(e.took, 13000ms);
  }
}

// A scratch database with one table, dropped at the end.
class MysqlSessions : public MysqlServers {
 protected:
  void SetUp() override {
    MysqlServers::SetUp();
    if (IsSkipped()) return;
    db_ = "e2e_conn_" + std::to_string(::getpid());
    admin("DROP DATABASE IF EXISTS " + db_ + "; CREATE DATABASE " + db_ + "; CREATE TABLE " + db_ +
          ".items (id INT PRIMARY KEY, name TEXT); INSERT INTO " + db_ +
          ".items VALUES (1, 'one')");
  }
  void TearDown() override {
    if (!db_.empty()) admin("DROP DATABASE " + db_);
  }

  // The ids of quarrow's sessions on the scratch database, as a list and
  // as one text.
  std::vector<std::string> session_ids() {
    std::vector<std::string> ids;
    const std::string all = sessions();
    for (std::string_view rest = all; !rest.empty();) {
      const std::size_t end = rest.find_first_of(",\n");
      if (end != 0) ids.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return ids;
  }
  std::string sessions() {
    return admin(
        "SELECT IFNULL(GROUP_CONCAT(ID ORDER BY ID), '') FROM "
        "information_schema.PROCESSLIST WHERE DB = '" +
        db_ + "' AND ID <> CONNECTION_ID()");
  }

  std::string args(std::string_view more = {}) const {
    return R"({"schema":")" + db_ + R"(","table":"items")" + std::string(more) + "}";
  }

  std::string db_;
};

// SET SESSION TRANSACTION READ ONLY through init-command: every write tool is
// refused with the database's message, reads work, and the next session after
// the server killed this one is read-only too.
TEST_F(MysqlSessions, read_only_through_init_command) {
  Served s(plain("init-command=SET%20SESSION%20TRANSACTION%20READ%20ONLY", db_));
  const std::string refused =
      "error returned from database: 1792 (25006): Cannot execute statement in a READ ONLY "
      "transaction";
  const std::string before = [&] {
    EXPECT_EQ(s.error_of("db_select", args()), "");
    return sessions();
  }();
  ASSERT_NE(before, "\n");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(s.error_of("db_insert", args(R"(,"values":{"id":2,"name":"two"})")), refused);
    EXPECT_EQ(s.error_of("db_update", args(R"(,"values":{"name":"uno"},"filters":{"id":1})")),
              refused);
    EXPECT_EQ(s.error_of("db_delete", args(R"(,"filters":{"id":1})")), refused);
    EXPECT_EQ(s.error_of("db_transaction",
                         R"({"operations":[{"operation":"insert","schema":")" + db_ +
                             R"(","table":"items","values":{"id":3,"name":"three"}}]})"),
              refused);
    const ToolOutcome read = s.call("db_select", args());
    EXPECT_FALSE(read.is_error);
    EXPECT_EQ(read.content, support::J(R"({"count":1,"rows":[{"id":1,"name":"one"}]})"));
    if (round == 0) {
      // The server ends every session quarrow has; the pool opens new ones.
      for (const std::string& id : session_ids()) admin("KILL CONNECTION " + id);
    }
  }
  EXPECT_NE(sessions(), before);
  EXPECT_EQ(admin("SELECT COUNT(*) FROM " + db_ + ".items"), "1\n");
}

// Both settings in one init-command: writes are refused, and a read that
// would wait for another session's lock is stopped after max_statement_time.
TEST_F(MysqlSessions, read_only_and_time_limited_through_init_command) {
  Served s(plain("init-command=SET%20SESSION%20tx_read_only=ON,%20max_statement_time=1", db_));
  EXPECT_EQ(s.error_of("db_insert", args(R"(,"values":{"id":2,"name":"two"})")),
            "error returned from database: 1792 (25006): Cannot execute statement in a READ ONLY "
            "transaction");

  // Another session holds the table for a few seconds.
  const UrlParts p = parts_of(plain_);
  support::ProcessOptions lock;
  lock.binary = "/bin/sh";
  lock.args = {"-c", "mariadb --no-defaults --protocol=TCP -h " + p.host + " -P " + p.port +
                         " -u " + p.user + " -e 'LOCK TABLES " + db_ +
                         ".items WRITE; SELECT SLEEP(4) AS held'"};
  lock.env = {{"MYSQL_PWD", p.password}, {"PATH", "/usr/bin:/bin"}};
  auto holder = support::Process::start(lock);
  bool held = false;
  for (int i = 0; i < 100 && !held; ++i) {
    held = admin(
               "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
               "'SELECT SLEEP(4) AS held%'") == "1\n";
    if (!held) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(held) << holder.err();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(s.error_of("db_select", args()),
            "error returned from database: 1969 (70100): Query execution was interrupted "
            "(max_statement_time exceeded)");
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 3s);
  auto st = holder.wait(30s);
  ASSERT_TRUE(st && st->exited && st->code == 0) << holder.err();
  const ToolOutcome read = s.call("db_select", args());
  EXPECT_FALSE(read.is_error) << json::write(read.content);
}

// quarrow serves through the server's socket, by socket= or unix_socket=, also
// by a path with a "+" in it.
TEST_F(MysqlSessions, serves_through_a_unix_socket) {
  const auto plus = dir_.path() / "my+1.sock";
  std::filesystem::create_symlink(socket_, plus);
  const UrlParts p = parts_of(plain_);
  const std::string base = "mysql://" + p.user + ":" + p.password + "@localhost/" + db_ + "?";
  for (const std::string& options :
       {"socket=" + socket_, "unix_socket=" + socket_, "socket=" + plus.string()}) {
    SCOPED_TRACE(options);
    Served s(base + options);
    const ToolOutcome read = s.call("db_select", args());
    EXPECT_FALSE(read.is_error) << json::write(read.content);
    // every session on the database comes through the socket
    EXPECT_EQ(admin("SELECT SUM(HOST = 'localhost') > 0 AND SUM(HOST <> 'localhost') = 0 FROM "
                    "information_schema.PROCESSLIST WHERE DB = '" +
                    db_ + "' AND ID <> CONNECTION_ID()"),
              "1\n");
  }
}

}  // namespace
