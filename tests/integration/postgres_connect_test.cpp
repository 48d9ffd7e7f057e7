// Connecting to PostgreSQL the ways operators write their URLs: connect_timeout
// and several servers (against a listener that never answers),
// target_session_attrs, unix sockets, and TLS in every sslmode against a
// server that accepts TLS only (QUARROW_TEST_PG_URL, QUARROW_TEST_PG_SOCKET_DIR,
// QUARROW_TEST_PG_TLS_URL, QUARROW_TEST_TLS_DIR from scripts/test-servers.sh).

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "db/pool.hpp"
#include "db_support.hpp"
#include "support/process.hpp"
#include "support/tcp_listener.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using db_support::env_or_empty;

constexpr const char* pool_timeout = "pool timed out while waiting for an open connection";

// A silent listener with its port as libpq's text; the unix form where libpq
// looks for a server on `port` in `dir`.
struct SilentListener {
  SilentListener() : port_(std::to_string(tcp_.emplace().port())) {}
  SilentListener(const std::string& dir, const std::string& port) : port_(port) {
    unix_.emplace(dir + "/.s.PGSQL." + port);
  }
  const std::string& port() const { return port_; }

 private:
  std::optional<support::SilentListener> tcp_, unix_;
  std::string port_;
};

// postgres://user:password@host:port/database, in parts.
struct Target {
  std::string user, password, host, port, database;

  static Target of(const std::string& url) {
    Target t;
    std::string_view rest(url);
    rest.remove_prefix(rest.find("://") + 3);
    const auto at = rest.rfind('@');
    const std::string_view cred = rest.substr(0, at);
    t.user = cred.substr(0, cred.find(':'));
    t.password = cred.substr(cred.find(':') + 1);
    rest.remove_prefix(at + 1);
    const auto slash = rest.find('/');
    const std::string_view hostport = rest.substr(0, slash);
    t.host = hostport.substr(0, hostport.rfind(':'));
    t.port = hostport.substr(hostport.rfind(':') + 1);
    t.database = rest.substr(slash + 1);
    return t;
  }
  // A URL of this user and database on the servers `hosts` ("host:port,...").
  std::string url(const std::string& hosts, const std::string& query = "") const {
    return with_password(password, hosts, query);
  }
  // The same as an error shows it.
  std::string redacted(const std::string& hosts, const std::string& query = "") const {
    return with_password("***", hosts, query);
  }
  std::string with_password(const std::string& secret, const std::string& hosts,
                            const std::string& query) const {
    return "postgres://" + user + ":" + secret + "@" + hosts + "/" + database +
           (query.empty() ? "" : "?" + query);
  }
  std::string at() const { return host + ":" + port; }
};

struct Timed {
  Result<db::Database> db;
  Clock::duration took;
};

Timed connect_timed(const std::string& url, std::chrono::milliseconds acquire = 10s) {
  const auto started = Clock::now();
  auto db = db::Database::connect(url, db_support::small_pool(1, acquire));
  return {std::move(db), Clock::now() - started};
}

// One value the server reports about quarrow's own session.
std::string session_value(const db::Database& db, const std::string& expression) {
  auto rows = db_support::fetch(db, {"SELECT to_jsonb(" + expression + ") AS v", {}}, {"v"});
  EXPECT_TRUE(rows.has_value()) << rows.error().message;
  if (!rows || rows->empty()) return "";
  return json::write(*(*rows)[0].find("v"));
}

std::string timeout_line(const std::string& host, const std::string& port) {
  return "connection to server at \"" + host + "\", port " + port + " failed: timeout expired";
}

class PostgresConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string url = env_or_empty("QUARROW_TEST_PG_URL");
    if (url.empty()) GTEST_SKIP() << "QUARROW_TEST_PG_URL is not set";
    plain_ = Target::of(url);
  }
  Target plain_;
};

// The limit applies to each server; 1 counts as 2, 0 is none, and the pool's
// acquire deadline still cuts a longer one.
TEST_F(PostgresConnect, connect_timeout_ends_an_attempt_and_names_the_server) {
  SilentListener silent;
  const std::string at = "127.0.0.1:" + silent.port();
  struct Case {
    std::string name, url;
    std::chrono::milliseconds acquire;
    std::string error;
    Clock::duration at_least, below;
  };
  const std::string line = timeout_line("127.0.0.1", silent.port());
  const std::vector<Case> cases = {
      {"two_seconds", plain_.url(at, "connect_timeout=2"), 10s, line, 1900ms, 3500ms},
      {"one_counts_as_two", plain_.url(at, "connect_timeout=1"), 10s, line, 1900ms, 3500ms},
      {"host_name", plain_.url("localhost:" + silent.port(), "connect_timeout=2"), 10s,
       "connection to server at \"localhost\" (127.0.0.1), port " + silent.port() +
           " failed: timeout expired",
       1900ms, 3500ms},
      {"socket_host",
       plain_.url("", "connect_timeout=2&host=/nonexistent,127.0.0.1&port=5432," + silent.port()),
       10s,
       "connection to server on socket \"/nonexistent/.s.PGSQL.5432\" failed: No such file or "
       "directory\n\tIs the server running locally and accepting connections on that socket?\n" +
           line,
       1900ms, 3500ms},
      {"none", plain_.url(at, "connect_timeout=0"), 1500ms, pool_timeout, 1400ms, 3000ms},
      {"cut_by_the_pool", plain_.url(at, "connect_timeout=30"), 1500ms, pool_timeout, 1400ms,
       3000ms},
      {"not_a_number", plain_.url(at, "connect_timeout=2s"), 10s,
       R"(invalid integer value "2s" for connection option "connect_timeout")", 0ms, 1000ms},
  };
  std::vector<std::future<Timed>> runs;
  for (const Case& tc : cases)
    runs.push_back(std::async(std::launch::async, connect_timed, tc.url, tc.acquire));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.name);
    Timed t = runs[i].get();
    ASSERT_FALSE(t.db.has_value());
    if (tc.name == "host_name") {
      // Where localhost is also ::1, that address is refused first.
      EXPECT_TRUE(t.db.error().message.ends_with(tc.error)) << t.db.error().message;
    } else {
      EXPECT_EQ(t.db.error().message, tc.error);
    }
    EXPECT_GE(t.took, tc.at_least);
    EXPECT_LT(t.took, tc.below);
  }
}

// A unix socket that never answers times out like a TCP one.
TEST_F(PostgresConnect, connect_timeout_on_a_socket) {
  support::TempDir dir;
  SilentListener silent(dir.path().string(), "5999");
  auto t = connect_timed("postgres:///db?host=" + dir.path().string() +
                         "&port=5999&user=u&connect_timeout=2");
  ASSERT_FALSE(t.db.has_value());
  EXPECT_EQ(t.db.error().message, "connection to server on socket \"" + dir.path().string() +
                                      "/.s.PGSQL.5999\" failed: timeout expired");
  EXPECT_GE(t.took, 1900ms);
  EXPECT_LT(t.took, 3500ms);
}

// The next server is tried once the limit ran out for one, in the order of
// the URL, whether the servers are written in the authority, as host and
// port options, or as unix sockets.
TEST_F(PostgresConnect, failover_moves_on_after_the_timeout) {
  SilentListener silent;
  const std::string quiet = "127.0.0.1:" + silent.port();
  const std::string socket_dir = env_or_empty("QUARROW_TEST_PG_SOCKET_DIR");
  struct Case {
    std::string name, url;
    Clock::duration at_least, below;
    std::string server_addr;  // inet_server_addr() of the session
  };
  std::vector<Case> cases = {
      {"second_host", plain_.url(quiet + "," + plain_.at(), "connect_timeout=2"), 1900ms, 4000ms,
       R"("127.0.0.1")"},
      {"options",
       plain_.url("", "host=127.0.0.1,127.0.0.1&port=" + silent.port() + "," + plain_.port +
                          "&connect_timeout=2"),
       1900ms, 4000ms, R"("127.0.0.1")"},
      // A server that refuses at once costs no time, as before.
      {"refused_first", plain_.url("127.0.0.1:1," + plain_.at(), "connect_timeout=2"), 0ms, 1500ms,
       R"("127.0.0.1")"},
  };
  if (!socket_dir.empty()) {
    std::string encoded;
    for (char c : socket_dir) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
    cases.push_back({"socket_second",
                     plain_.url(quiet + "," + encoded + ":" + plain_.port, "connect_timeout=2"),
                     1900ms, 4000ms, "null"});
  }
  std::vector<std::future<Timed>> runs;
  for (const Case& tc : cases)
    runs.push_back(std::async(std::launch::async, connect_timed, tc.url, 10s));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.name);
    Timed t = runs[i].get();
    ASSERT_TRUE(t.db.has_value()) << t.db.error().message;
    EXPECT_GE(t.took, tc.at_least);
    EXPECT_LT(t.took, tc.below);
    EXPECT_EQ(session_value(*t.db, "inet_server_addr()"), tc.server_addr);
    EXPECT_EQ(session_value(*t.db, "current_setting('port')"), "\"" + plain_.port + "\"");
  }
}

TEST_F(PostgresConnect, every_failure_is_reported_one_line_each) {
  SilentListener a, b;
  auto t = connect_timed(plain_.url("127.0.0.1:" + a.port() + ",127.0.0.1:1,127.0.0.1:" + b.port(),
                                    "connect_timeout=2"));
  ASSERT_FALSE(t.db.has_value());
  EXPECT_EQ(t.db.error().message,
            timeout_line("127.0.0.1", a.port()) +
                "\nconnection to server at \"127.0.0.1\", port 1 failed: Connection refused\n\tIs "
                "the server running on that host and accepting TCP/IP connections?\n" +
                timeout_line("127.0.0.1", b.port()));
  EXPECT_GE(t.took, 3900ms);
  EXPECT_LT(t.took, 6000ms);

  // Each attempt stays inside the pool's deadline.
  t = connect_timed(
      plain_.url("127.0.0.1:" + a.port() + ",127.0.0.1:" + b.port(), "connect_timeout=2"), 3000ms);
  ASSERT_FALSE(t.db.has_value());
  EXPECT_EQ(t.db.error().message, pool_timeout);
  EXPECT_LT(t.took, 3900ms);
}

// A server that answered with an error ends the connection, as in libpq: the
// servers after it are not tried.
TEST_F(PostgresConnect, an_answer_from_a_server_stops_the_list) {
  const std::string tls_url = env_or_empty("QUARROW_TEST_PG_TLS_URL");
  const std::string tls_dir = env_or_empty("QUARROW_TEST_TLS_DIR");
  if (tls_url.empty() || tls_dir.empty())
    GTEST_SKIP() << "QUARROW_TEST_PG_TLS_URL or QUARROW_TEST_TLS_DIR is not set";
  const Target tls = Target::of(tls_url);
  struct Case {
    std::string name, url, error;
  };
  const Case cases[] = {
      {"refused_by_the_server", plain_.url(tls.at() + "," + plain_.at(), "sslmode=disable"),
       "connection to server at \"127.0.0.1\", port " + tls.port +
           R"( failed: FATAL:  pg_hba.conf rejects connection for host "127.0.0.1", user ")" +
           plain_.user + R"(", database ")" + plain_.database + R"(", no encryption)"},
      {"certificate_refused",
       plain_.url(tls.at() + "," + plain_.at(),
                  "sslmode=verify-ca&sslrootcert=" + tls_dir + "/other-ca.pem"),
       "connection to server at \"127.0.0.1\", port " + tls.port +
           " failed: SSL error: certificate verify failed"},
      {"wrong_password",
       Target{plain_.user, "wrong", "", "", plain_.database}.url(plain_.at() + "," + plain_.at()),
       "connection to server at \"127.0.0.1\", port " + plain_.port +
           R"( failed: FATAL:  password authentication failed for user ")" + plain_.user + "\""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto t = connect_timed(tc.url);
    ASSERT_FALSE(t.db.has_value());
    EXPECT_EQ(t.db.error().message, tc.error);
  }
}

// Two servers, one whose database is read-only by default: the session
// goes to the server target_session_attrs asks for, in two rounds for
// prefer-standby (no standby here, so the second round takes the first
// server that answers).
TEST_F(PostgresConnect, target_session_attrs_chooses_the_server) {
  const std::string tls_url = env_or_empty("QUARROW_TEST_PG_TLS_URL");
  if (tls_url.empty()) GTEST_SKIP() << "QUARROW_TEST_PG_TLS_URL is not set";
  const Target tls = Target::of(tls_url);
  const auto admin = [](const std::string& url, const std::string& sql) {
    PGconn* c = PQconnectdb(url.c_str());
    ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
    PGresult* r = PQexec(c, sql.c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
  };
  for (const std::string& url : {plain_.url(plain_.at()), tls.url(tls.at())}) {
    admin(url, "DROP DATABASE IF EXISTS qconn_attrs WITH (FORCE)");
    admin(url, "CREATE DATABASE qconn_attrs");
  }
  admin(tls.url(tls.at()), "ALTER DATABASE qconn_attrs SET default_transaction_read_only = on");

  Target attrs = plain_;
  attrs.database = "qconn_attrs";
  SilentListener silent;
  const std::string rw = plain_.at(), ro = tls.at(), quiet = "127.0.0.1:" + silent.port();
  struct Case {
    std::string name, hosts, query, port;  // port: of the server chosen, "" for none
    std::string error;
  };
  const std::string not_standby = " failed: server is not in hot standby mode";
  const Case cases[] = {
      {"read_write", ro + "," + rw, "target_session_attrs=read-write", plain_.port, ""},
      {"read_only", rw + "," + ro, "target_session_attrs=read-only", tls.port, ""},
      {"any", ro + "," + rw, "target_session_attrs=any", tls.port, ""},
      {"primary", ro + "," + rw, "target_session_attrs=primary", tls.port, ""},
      {"read_write_after_timeout", quiet + "," + ro + "," + rw,
       "target_session_attrs=read-write&connect_timeout=2", plain_.port, ""},
      {"prefer_standby", rw + "," + ro, "target_session_attrs=prefer-standby", plain_.port, ""},
      {"prefer_standby_after_timeouts", quiet + "," + ro,
       "target_session_attrs=prefer-standby&connect_timeout=2", tls.port, ""},
      {"standby", rw + "," + ro, "target_session_attrs=standby", "",
       "connection to server at \"127.0.0.1\", port " + plain_.port + not_standby +
           "\nconnection to server at \"127.0.0.1\", port " + tls.port + not_standby},
      {"session_not_read_only", rw, "target_session_attrs=read-only", "",
       "connection to server at \"127.0.0.1\", port " + plain_.port +
           " failed: session is not read-only"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto t = connect_timed(attrs.url(tc.hosts, tc.query));
    if (tc.port.empty()) {
      ASSERT_FALSE(t.db.has_value());
      EXPECT_EQ(t.db.error().message, tc.error);
      continue;
    }
    ASSERT_TRUE(t.db.has_value()) << t.db.error().message;
    EXPECT_EQ(session_value(*t.db, "current_setting('port')"), "\"" + tc.port + "\"");
    if (tc.name == "prefer_standby_after_timeouts") {
      // Two rounds, each waiting out the silent server.
      EXPECT_GE(t.took, 3900ms);
      EXPECT_LT(t.took, 6000ms);
    }
  }
  for (const std::string& url : {plain_.url(plain_.at()), tls.url(tls.at())})
    admin(url, "DROP DATABASE qconn_attrs WITH (FORCE)");
}

TEST_F(PostgresConnect, unix_socket_urls) {
  const std::string dir = env_or_empty("QUARROW_TEST_PG_SOCKET_DIR");
  if (dir.empty()) GTEST_SKIP() << "QUARROW_TEST_PG_SOCKET_DIR is not set";
  std::string encoded;
  for (char c : dir) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
  const std::string urls[] = {
      "postgresql://" + plain_.user + "@" + encoded + ":" + plain_.port + "/" + plain_.database,
      "postgres:///" + plain_.database + "?host=" + dir + "&port=" + plain_.port +
          "&user=" + plain_.user,
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    auto db = db::Database::connect(url);
    ASSERT_TRUE(db.has_value()) << db.error().message;
    EXPECT_EQ(session_value(*db, "inet_server_addr()"), "null");
  }
}

// Values of options are percent-decoded, "+" staying a plus; the options
// parameter reaches the server.
TEST_F(PostgresConnect, options_reach_the_session) {
  auto db = db::Database::connect(
      plain_.url(plain_.at(), "application_name=q+1%20x&options=-c%20statement_timeout%3D4321"));
  ASSERT_TRUE(db.has_value()) << db.error().message;
  EXPECT_EQ(session_value(*db, "current_setting('application_name')"), R"("q+1 x")");
  EXPECT_EQ(session_value(*db, "current_setting('statement_timeout')"), R"("4321ms")");
}

// A password written with an unencoded "/" makes libpq read part of it as
// the port: its message about that port must not repeat it.
TEST_F(PostgresConnect, connect_errors_keep_no_piece_of_a_loose_password) {
  auto db = db::Database::connect("postgres://" + plain_.user + ":Qz7x/Wv9@" + plain_.at() + "/" +
                                  plain_.database);
  ASSERT_FALSE(db.has_value());
  const std::string& m = db.error().message;
  EXPECT_EQ(m, R"(invalid integer value "***" for connection option "port")");
  for (std::string_view piece : {"Qz", "z7", "7x", "Wv", "v9"})
    EXPECT_EQ(m.find(piece), std::string::npos) << m;
}

// ---------------------------------------------------------------------------
// TLS

class PostgresTls : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string url = env_or_empty("QUARROW_TEST_PG_TLS_URL");
    tls_dir_ = env_or_empty("QUARROW_TEST_TLS_DIR");
    if (url.empty() || tls_dir_.empty())
      GTEST_SKIP() << "QUARROW_TEST_PG_TLS_URL or QUARROW_TEST_TLS_DIR is not set";
    tls_ = Target::of(url);
  }
  std::string file(const std::string& name) const { return tls_dir_ + "/" + name; }

  Target tls_;
  std::string tls_dir_;
};

// Each sslmode against a server that takes TLS only: the session is
// encrypted as the server sees it, or the connection fails and says why.
TEST_F(PostgresTls, every_sslmode) {
  const std::string ca = "sslrootcert=" + file("ca.pem");
  const std::string other_ca = "sslrootcert=" + file("other-ca.pem");
  const std::string client = "sslcert=" + file("client.pem") + "&sslkey=" + file("client.key");
  const std::string local = "127.0.0.1:" + tls_.port, alias = "127.0.0.2:" + tls_.port,
                    named = "localhost:" + tls_.port;
  const std::string failed =
      "connection to server at \"127.0.0.1\", port " + tls_.port + " failed: ";
  struct Case {
    std::string name, hosts, query;
    std::string error;  // "" when it connects
    std::string client_dn = "null";
  };
  const Case cases[] = {
      {"disable", local, "sslmode=disable",
       failed + R"(FATAL:  pg_hba.conf rejects connection for host "127.0.0.1", user ")" +
           tls_.user + R"(", database ")" + tls_.database + R"(", no encryption)"},
      {"allow", local, "sslmode=allow", ""},
      {"prefer", local, "sslmode=prefer", ""},
      {"default_is_prefer", local, "", ""},
      {"require", local, "sslmode=require", ""},
      {"verify_ca", local, "sslmode=verify-ca&" + ca, ""},
      {"verify_full", local, "sslmode=verify-full&" + ca, ""},
      {"verify_full_by_name", named, "sslmode=verify-full&" + ca, ""},
      // verify-ca checks the chain only: an address the certificate does
      // not name passes it, and fails verify-full.
      {"verify_ca_other_address", alias, "sslmode=verify-ca&" + ca, ""},
      {"verify_full_other_address", alias, "sslmode=verify-full&" + ca,
       "connection to server at \"127.0.0.2\", port " + tls_.port +
           R"( failed: server certificate for "localhost" (and 1 other name) does not match host name "127.0.0.2")"},
      {"verify_ca_wrong_ca", local, "sslmode=verify-ca&" + other_ca,
       failed + "SSL error: certificate verify failed"},
      {"verify_full_wrong_ca", local, "sslmode=verify-full&" + other_ca,
       failed + "SSL error: certificate verify failed"},
      // With a root certificate given, require checks the chain too.
      {"require_wrong_ca", local, "sslmode=require&" + other_ca,
       failed + "SSL error: certificate verify failed"},
      {"verify_ca_no_root_file", local, "sslmode=verify-ca&sslrootcert=/nonexistent/root.crt",
       failed +
           R"(root certificate file "/nonexistent/root.crt" does not exist
Either provide the file or change sslmode to disable server certificate verification.)"},
      {"client_certificate", local, "sslmode=verify-full&" + ca + "&" + client, "",
       R"("/CN=quarrow_x509")"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto db = db::Database::connect(tls_.url(tc.hosts, tc.query),
                                    db_support::small_pool(1, std::chrono::milliseconds(10000)));
    if (!tc.error.empty()) {
      ASSERT_FALSE(db.has_value());
      EXPECT_EQ(db.error().message, tc.error);
      continue;
    }
    ASSERT_TRUE(db.has_value()) << db.error().message;
    const std::string mine = "(SELECT %s FROM pg_stat_ssl WHERE pid = pg_backend_pid())";
    const auto ssl = [&](const std::string& column) {
      std::string e = mine;
      e.replace(e.find("%s"), 2, column);
      return session_value(*db, e);
    };
    EXPECT_EQ(ssl("ssl"), "true");
    EXPECT_NE(ssl("version"), "null");
    EXPECT_EQ(ssl("client_dn"), tc.client_dn);
  }
}

// A server without TLS is never used in plaintext by a URL that asks for
// TLS; a key libpq does not know is refused before anything is sent.
TEST_F(PostgresConnect, no_tls_no_session) {
  // The server says no to TLS before any certificate file is read.
  const std::string no_ssl = "connection to server at \"127.0.0.1\", port " + plain_.port +
                             " failed: server does not support SSL, but SSL was required";
  struct Case {
    std::string name, query, error;
  };
  const Case cases[] = {
      {"require", "sslmode=require", no_ssl},
      {"verify_ca", "sslmode=verify-ca", no_ssl},
      {"verify_full", "sslmode=verify-full", no_ssl},
      {"misspelt_mode", "sslmode=REQUIRE", R"(invalid sslmode value: "REQUIRE")"},
      // libpq reads ssl=true as sslmode=require, for JDBC's URLs; nothing
      // else of that name.
      {"jdbc_spelling", "ssl=true", no_ssl},
      {"other_ssl_value", "ssl=false",
       "invalid database URL " + plain_.redacted(plain_.at(), "ssl=false") +
           R"(: invalid URI query parameter: "ssl")"},
      {"other_clients_spelling", "tls=true",
       "invalid database URL " + plain_.redacted(plain_.at(), "tls=true") +
           R"(: invalid URI query parameter: "tls")"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto t = connect_timed(plain_.url(plain_.at(), tc.query));
    ASSERT_FALSE(t.db.has_value());
    EXPECT_EQ(t.db.error().message, tc.error);
  }
}

}  // namespace
