// The service shell seen from outside: routes, authentication, body
// handling, start-up output and failures, and shutdown.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <thread>

#include "support/http_client.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using support::HttpClient;

const std::string ping_body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string ping_answer = R"({"id":1,"jsonrpc":"2.0","result":{}})";
constexpr std::string_view challenge = R"(Basic realm="quarrow", charset="UTF-8")";

// Creates a SQLite file with one table through the sqlite3 shell.
void make_database(const std::filesystem::path& file) {
  support::ProcessOptions o;
  o.binary = "/usr/bin/sqlite3";
  o.args = {file.string(),
            "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT); "
            "INSERT INTO items (name) VALUES ('a'), ('b');"};
  auto p = support::Process::start(o);
  auto st = p.wait(30s);
  ASSERT_TRUE(st && st->exited && st->code == 0) << p.err();
}

// One server shared by the route and body tests.
class shell_routes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new support::TempDir();
    make_database(dir_->path() / "db.sqlite");
    server_ = new support::Quarrow(support::start_quarrow(
        {{"DATABASE_URL", "sqlite://" + (dir_->path() / "db.sqlite").string()}}));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  void TearDown() override {
    // every test leaves a server that still answers
    HttpClient c(server_->port);
    auto r = c.request("GET", "/health");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(server_->process.running());
  }

  static support::Headers mcp_headers(std::string auth = {}) {
    return {{"authorization", auth.empty() ? server_->authorization() : auth},
            {"content-type", "application/json"}};
  }

  static support::TempDir* dir_;
  static support::Quarrow* server_;
};
support::TempDir* shell_routes::dir_ = nullptr;
support::Quarrow* shell_routes::server_ = nullptr;

TEST_F(shell_routes, route_table) {
  struct Case {
    std::string_view name, method, target;
    bool with_auth;
    int status;
    std::string_view body;
  };
  const Case cases[] = {
      {"health", "GET", "/health", false, 200, "ok"},
      {"health_with_query", "GET", "/health?probe=1", false, 200, "ok"},
      {"health_post", "POST", "/health", false, 405, ""},
      {"health_delete", "DELETE", "/health", false, 405, ""},
      {"root", "GET", "/", false, 404, ""},
      {"unknown_path", "POST", "/mcp/extra", true, 404, ""},
      {"health_trailing_slash", "GET", "/health/", false, 404, ""},
      {"mcp_get_without_credentials", "GET", "/mcp", false, 401, ""},
      {"mcp_put_without_credentials", "PUT", "/mcp", false, 401, ""},
      {"mcp_get_with_credentials", "GET", "/mcp", true, 405, ""},
      {"mcp_delete_with_credentials", "DELETE", "/mcp", true, 405, ""},
  };
  HttpClient c(server_->port);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    support::Headers h;
    if (tc.with_auth) h.emplace_back("authorization", server_->authorization());
    auto r = c.request(tc.method, tc.target, h);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.body);
    EXPECT_EQ(r->header("www-authenticate").has_value(), tc.status == 401);
    if (tc.status == 200) {
      EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
    }
    if (tc.status == 405) {
      EXPECT_EQ(r->header("allow"), tc.target == "/mcp" ? "POST" : "GET,HEAD");
    }
  }
}

TEST_F(shell_routes, head_health_has_no_body) {
  HttpClient c(server_->port);
  auto r = c.request("HEAD", "/health");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-length"), "2");
  EXPECT_EQ(r->body, "");
  // the connection is still in step: the next response is the right one
  r = c.request("GET", "/nope");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 404);
}

TEST_F(shell_routes, pipelined_requests_answered_in_order) {
  HttpClient c(server_->port);
  std::string batch;
  const std::string post =
      "POST /mcp HTTP/1.1\r\nhost: x\r\nauthorization: " + server_->authorization() +
      "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(ping_body.size()) +
      "\r\n\r\n" + ping_body;
  batch += post;
  batch += "GET /health HTTP/1.1\r\nhost: x\r\n\r\n";
  batch += "GET /missing HTTP/1.1\r\nhost: x\r\n\r\n";
  batch += post;
  ASSERT_TRUE(c.send_raw(batch));
  const int expected[] = {200, 200, 404, 200};
  for (int status : expected) {
    auto r = c.read_response();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, status);
  }
}

TEST_F(shell_routes, basic_auth_over_http) {
  const std::string good = support::base64(server_->username + ":" + server_->password);
  struct Case {
    std::string_view name;
    std::optional<std::string> header;
    int status;
  };
  const Case cases[] = {
      {"valid", "Basic " + good, 200},
      {"missing", std::nullopt, 401},
      {"bearer", "Bearer " + good, 401},
      {"lower_case_scheme", "basic " + good, 401},
      {"two_spaces", "Basic  " + good, 401},
      {"no_colon", "Basic " + support::base64(server_->username + server_->password), 401},
      {"wrong_password", support::basic_auth(server_->username, server_->password + "x"), 401},
      {"wrong_user", support::basic_auth(server_->username + "x", server_->password), 401},
      {"not_base64", "Basic !!!!", 401},
      {"latin1_bytes", "Basic " + support::base64("\xfc:\xf6"), 401},
  };
  HttpClient c(server_->port);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    support::Headers h{{"content-type", "application/json"}};
    if (tc.header) h.emplace_back("Authorization", *tc.header);
    auto r = c.request("POST", "/mcp", h, ping_body);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, tc.status);
    if (tc.status == 401) {
      EXPECT_EQ(r->header("www-authenticate"), std::string(challenge));
      EXPECT_EQ(r->body, "");
    } else {
      EXPECT_EQ(r->body, ping_answer);
    }
  }
}

TEST_F(shell_routes, content_types) {
  struct Case {
    std::string_view name;
    std::optional<std::string> content_type;
    int status;
  };
  const Case cases[] = {
      {"json", "application/json", 200},
      {"json_with_charset", "application/json; charset=utf-8", 200},
      {"upper_case", "Application/JSON", 200},
      {"suffix", "application/vnd.example+json", 200},
      {"text", "text/plain", 415},
      {"json_text", "text/json", 415},
      {"missing", std::nullopt, 415},
      {"form", "application/x-www-form-urlencoded", 415},
      {"json_prefix", "application/jsonx", 415},
  };
  HttpClient c(server_->port);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    support::Headers h{{"authorization", server_->authorization()}};
    if (tc.content_type) h.emplace_back("content-type", *tc.content_type);
    auto r = c.request("POST", "/mcp", h, ping_body);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, tc.status);
    if (tc.status == 415) {
      EXPECT_EQ(r->body, "Expected request with `Content-Type: application/json`");
      EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(r->body, ping_answer);
      EXPECT_EQ(r->header("content-type"), "application/json");
    }
  }
}

TEST_F(shell_routes, auth_is_checked_before_content_type) {
  HttpClient c(server_->port);
  auto r = c.request("POST", "/mcp", {{"content-type", "text/plain"}}, ping_body);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 401);
}

TEST_F(shell_routes, body_size_limit) {
  constexpr std::size_t limit = 2 * 1024 * 1024;
  const std::string too_long = "{" + std::string(limit, ' ') + "}";  // limit + 2 bytes
  const std::string at_limit = R"({"id":1,"method":"ping"})" + std::string(limit - 24, ' ');
  ASSERT_EQ(at_limit.size(), limit);
  {
    HttpClient c(server_->port);
    auto r = c.request("POST", "/mcp", mcp_headers(), at_limit);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, ping_answer);
  }
  {
    HttpClient c(server_->port);
    auto r = c.request("POST", "/mcp", mcp_headers(), too_long);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
  }
  {
    // chunked: the limit applies to the decoded body
    HttpClient c(server_->port);
    std::string chunked;
    for (std::size_t sent = 0; sent < limit + 100000; sent += 100000)
      chunked += "186a0\r\n" + std::string(100000, ' ') + "\r\n";
    chunked += "0\r\n\r\n";
    auto h = mcp_headers();
    h.emplace_back("transfer-encoding", "chunked");
    auto r = c.request("POST", "/mcp", h, chunked);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 413);
  }
}

TEST_F(shell_routes, bad_json_gets_400_from_the_endpoint) {
  HttpClient c(server_->port);
  for (std::string_view body : {"", "{", "[1,\"ping\"] x"}) {
    SCOPED_TRACE(body);
    auto r = c.request("POST", "/mcp", mcp_headers(), body);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(r->body.starts_with("Failed to parse the request body as JSON: ")) << r->body;
  }
}

TEST_F(shell_routes, expect_continue) {
  HttpClient c(server_->port);
  const std::string head =
      "POST /mcp HTTP/1.1\r\nhost: x\r\nauthorization: " + server_->authorization() +
      "\r\ncontent-type: application/json\r\nexpect: 100-continue\r\n"
      "content-length: " +
      std::to_string(ping_body.size()) + "\r\n\r\n";
  ASSERT_TRUE(c.send_raw(head));
  auto interim = c.read_response(false, true);
  ASSERT_TRUE(interim) << interim.error();
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.send_raw(ping_body));
  auto r = c.read_response();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, ping_answer);

  // rejected before the body was asked for: no 100, and the connection ends
  HttpClient d(server_->port);
  ASSERT_TRUE(
      d.send_raw("POST /mcp HTTP/1.1\r\nhost: x\r\nexpect: 100-continue\r\n"
                 "content-length: 10\r\n\r\n"));
  r = d.read_response(false, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 401);
  EXPECT_TRUE(d.server_closed(5s));
}

// A body without credentials is never read: the 401 closes the connection.
// An unwanted body is read and dropped, and the connection stays in step.
TEST_F(shell_routes, bodies_of_rejected_requests) {
  HttpClient c(server_->port);
  auto r = c.request("POST", "/mcp", {{"content-type", "application/json"}}, ping_body);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_TRUE(c.server_closed(5s));

  HttpClient d(server_->port);
  r = d.request("POST", "/nowhere", {}, "some body bytes");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->header("connection"), std::nullopt);
  // same connection, still in step
  r = d.request("POST", "/mcp", mcp_headers(), ping_body);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, ping_answer);
}

TEST_F(shell_routes, malformed_requests) {
  struct Case {
    std::string_view name;
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      {"garbage", "\x01\x02 nonsense\r\n\r\n", 400},
      {"bad_version", "GET /health HTTP/9.x\r\n\r\n", 400},
      {"bad_header", "GET /health HTTP/1.1\r\nno colon here\r\n\r\n", 400},
      {"bad_content_length", "POST /mcp HTTP/1.1\r\ncontent-length: 12x\r\n\r\n", 400},
      {"huge_header", "GET /health HTTP/1.1\r\nx-big: " + std::string(200000, 'a') + "\r\n\r\n",
       431},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpClient c(server_->port);
    ASSERT_TRUE(c.send_raw(tc.bytes));
    auto r = c.read_response();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, tc.status);
    EXPECT_TRUE(c.server_closed(5s));
  }
}

// A body in a transfer coding the server cannot undo is never read as if it
// were plain: 501, the connection closed, nothing run.
TEST_F(shell_routes, unknown_transfer_codings_are_not_implemented) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", ping_body.size());
  const std::string chunked_ping = std::string(size) + "\r\n" + ping_body + "\r\n0\r\n\r\n";
  struct Case {
    std::string_view name, codings;
    int status;
  };
  const Case cases[] = {
      {"gzip", "transfer-encoding: gzip, chunked\r\n", 501},
      {"deflate", "transfer-encoding: deflate, chunked\r\n", 501},
      {"unknown", "transfer-encoding: foo, chunked\r\n", 501},
      {"parameters_and_case", "transfer-encoding: X-Thing;q=1 , CHUNKED\r\n", 501},
      {"over_two_lines", "transfer-encoding: gzip\r\ntransfer-encoding: chunked\r\n", 501},
      {"chunked_alone", "transfer-encoding: Chunked\r\n", 200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpClient c(server_->port);
    ASSERT_TRUE(c.send_raw("POST /mcp HTTP/1.1\r\nhost: x\r\nauthorization: " +
                           server_->authorization() + "\r\ncontent-type: application/json\r\n" +
                           std::string(tc.codings) + "\r\n" + chunked_ping));
    auto r = c.read_response();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, tc.status);
    if (tc.status == 501) {
      EXPECT_EQ(r->body, "");
      EXPECT_TRUE(c.server_closed(5s));
    } else {
      EXPECT_EQ(r->body, ping_answer);
    }
  }
}

TEST_F(shell_routes, clients_vanishing_mid_request) {
  for (int i = 0; i < 20; ++i) {
    HttpClient c(server_->port);
    switch (i % 4) {
      case 0: (void)c.send_raw("GET /hea"); break;
      case 1:
        (void)c.send_raw(
            "POST /mcp HTTP/1.1\r\nauthorization: " + server_->authorization() +
            "\r\ncontent-type: application/json\r\ncontent-length: 1000\r\n\r\n{\"id\"");
        break;
      case 2:
        (void)c.send_raw("POST /mcp HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\nff\r\nab");
        break;
      case 3: (void)c.connect(); break;
    }
  }
}

TEST_F(shell_routes, http_1_0_closes_unless_kept_alive) {
  HttpClient c(server_->port);
  ASSERT_TRUE(c.send_raw("GET /health HTTP/1.0\r\n\r\n"));
  auto r = c.read_response();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "ok");
  EXPECT_TRUE(c.server_closed(5s));

  HttpClient k(server_->port);
  ASSERT_TRUE(k.send_raw("GET /health HTTP/1.0\r\nconnection: keep-alive\r\n\r\n"));
  r = k.read_response();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->header("connection"), "keep-alive");
  ASSERT_TRUE(k.send_raw("GET /health HTTP/1.0\r\n\r\n"));
  r = k.read_response();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
}

TEST_F(shell_routes, parallel_connections) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      HttpClient c(server_->port);
      for (int i = 0; i < 50; ++i) {
        auto r = (i % 2) ? c.request("GET", "/health")
                         : c.request("POST", "/mcp", mcp_headers(), ping_body);
        if (r && r->status == 200) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 400);
}

// ---------------------------------------------------------------------------
// Start-up output and failures

std::map<std::string, std::string> sqlite_env(const support::TempDir& dir) {
  return {{"DATABASE_URL", "sqlite://" + (dir.path() / "db.sqlite").string()}, {"NO_COLOR", "1"}};
}

TEST(shell_startup, failures_print_error_and_exit_1) {
  struct Case {
    std::string_view name;
    std::map<std::string, std::string> env;
    std::string expected_stderr;  // exact; empty: check the prefix only
    std::string_view prefix;
  };
  const std::string scheme_error =
      "Error: DATABASE_URL must use sqlite://, postgres://, postgresql:// or mysql://\n";
  const Case cases[] = {
      {"bad_port",
       {{"PORT", "abc"}, {"DATABASE_URL", "sqlite::memory:"}},
       "Error: PORT must be a valid TCP port\n\nCaused by:\n    invalid digit found in string\n",
       ""},
      {"port_too_large",
       {{"PORT", "65536"}},
       "Error: PORT must be a valid TCP port\n\nCaused by:\n    number too large to fit in target "
       "type\n",
       ""},
      {"empty_port",
       {{"PORT", ""}},
       "Error: PORT must be a valid TCP port\n\nCaused by:\n    cannot parse integer from empty "
       "string\n",
       ""},
      {"missing_url",
       {},
       "Error: DATABASE_URL is required\n\nCaused by:\n    environment variable not found\n",
       ""},
      // the value is shown, but not its password
      {"url_not_utf8",
       {{"DATABASE_URL", "postgres://app:s3cret-pw@db/sh\xffop"}},
       "Error: DATABASE_URL is required\n\nCaused by:\n    environment variable was not valid "
       "unicode: \"postgres://app:***@db/sh\\xFFop\"\n",
       ""},
      {"bad_scheme", {{"DATABASE_URL", "mariadb://x"}}, scheme_error, ""},
      {"empty_url", {{"DATABASE_URL", ""}}, scheme_error, ""},
      // the filter is parsed before the (unreachable) database is contacted
      {"bad_log_level",
       {{"DATABASE_URL", "postgres://u@127.0.0.1:1/db"}, {"LOG_LEVEL", "quarrow=loud"}},
       "",
       "Error: invalid filter directive"},
      {"unreachable_database",
       {{"DATABASE_URL", "sqlite:///nonexistent-dir/sub/x.db?mode=ro"}},
       "",
       "Error: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    support::ProcessOptions o;
    o.env = tc.env;
    auto p = support::Process::start(o);
    auto st = p.wait(30s);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->exited && st->code == 1) << support::describe(st);
    if (!tc.expected_stderr.empty()) {
      EXPECT_EQ(p.err(), tc.expected_stderr);
    } else {
      EXPECT_TRUE(p.err().starts_with(tc.prefix)) << p.err();
      EXPECT_EQ(p.err().find("MCP Basic Auth credentials"), std::string::npos);
    }
    EXPECT_EQ(p.out(), "");
  }
}

TEST(shell_startup, port_in_use) {
  support::TempDir dir;
  make_database(dir.path() / "db.sqlite");
  // hold a listening socket on a port
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const auto port = ntohs(addr.sin_port);

  auto env = sqlite_env(dir);
  env["PORT"] = std::to_string(port);
  env["BASIC_AUTH_USERNAME"] = "ops";
  support::ProcessOptions o;
  o.env = env;
  auto p = support::Process::start(o);
  auto st = p.wait(30s);
  ::close(fd);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->exited && st->code == 1) << support::describe(st);
  EXPECT_NE(p.out().find("quarrow listening address=127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << p.out();
  const std::string err = p.err();
  const std::regex expected(
      "MCP Basic Auth credentials: username=ops password=[A-Za-z0-9]{32}\n"
      "Error: Address already in use.*\n");
  EXPECT_TRUE(std::regex_match(err, expected)) << err;
}

TEST(shell_startup, credentials_notice) {
  support::TempDir dir;
  make_database(dir.path() / "db.sqlite");
  const std::regex generated(
      "MCP Basic Auth credentials: username=(mcp_[A-Za-z0-9]{10}) password=([A-Za-z0-9]{32})\n");
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    auto env = sqlite_env(dir);
    env["PORT"] = "0";
    support::ProcessOptions o;
    o.env = env;
    auto p = support::Process::start(o);
    ASSERT_TRUE(p.wait_for_err("\n", 30s)) << p.err();
    std::smatch m;
    const std::string err = p.err();
    ASSERT_TRUE(std::regex_match(err, m, generated)) << err;
    seen.insert(m[1]);
    seen.insert(m[2]);
    // the configured address is logged, so port 0 shows as 0
    EXPECT_TRUE(p.wait_for_out("quarrow listening address=127.0.0.1:0\n", 5s)) << p.out();
    p.signal(SIGINT);
    auto st = p.wait(30s);
    ASSERT_TRUE(st.has_value()) << "still running 30 s after SIGINT\n" << p.out() << p.err();
    EXPECT_TRUE(st->exited && st->code == 0) << support::describe(st);
  }
  EXPECT_EQ(seen.size(), 4u);

  // a configured password is masked; the user name is always shown
  auto env = sqlite_env(dir);
  env["BASIC_AUTH_PASSWORD"] = "hunter2";
  auto q = support::start_quarrow(env);
  const std::string err = q.process.err();
  EXPECT_TRUE(err.starts_with("MCP Basic Auth credentials: username=test password=")) << err;
  EXPECT_EQ(err.find("hunter2"), std::string::npos);
  EXPECT_EQ(q.process.out().find("hunter2"), std::string::npos);
}

TEST(shell_startup, dotenv_and_ipv6_address) {
  support::TempDir dir;
  make_database(dir.path() / "db.sqlite");
  std::filesystem::create_directories(dir.path() / "work" / "sub");
  support::write_file(dir.path() / "work" / ".env", "# settings\nDATABASE_URL=sqlite://" +
                                                        (dir.path() / "db.sqlite").string() +
                                                        "\nHOST=::1\nPORT=0\nLOG_LEVEL=warn\n");
  support::ProcessOptions o;
  o.env = {{"NO_COLOR", "1"}, {"LOG_LEVEL", "info"}};  // the environment wins over .env
  o.cwd = dir.path() / "work" / "sub";
  auto p = support::Process::start(o);
  EXPECT_TRUE(p.wait_for_out("quarrow listening address=[::1]:0\n", 30s)) << p.out() << p.err();
  p.signal(SIGINT);
  auto st = p.wait(30s);
  ASSERT_TRUE(st.has_value()) << "still running 30 s after SIGINT\n" << p.out() << p.err();
  EXPECT_TRUE(st->exited && st->code == 0) << support::describe(st) << p.err();
}

TEST(shell_logging, levels_spans_and_colour) {
  support::TempDir dir;
  make_database(dir.path() / "db.sqlite");
  {
    auto env = sqlite_env(dir);
    env["LOG_LEVEL"] = "warn,quarrow=debug";
    auto q = support::start_quarrow(env);
    HttpClient c(q.port);
    ASSERT_TRUE(c.request("GET", "/health"));
    auto r = c.request("GET", "/mcp", {{"authorization", q.authorization()}});
    ASSERT_TRUE(r);
    EXPECT_TRUE(q.process.wait_for_out("status=405", 10s)) << q.process.out();
    const std::string out = q.process.out();
    // the span ends with the client's address and port
    EXPECT_TRUE(std::regex_search(
        out,
        std::regex(R"( DEBUG request\{method=GET uri=/health version=HTTP/1\.1 )"
                   R"(client=127\.0\.0\.1:\d+\}: quarrow::http: started processing request\n)")))
        << out;
    EXPECT_TRUE(std::regex_search(
        out,
        std::regex(
            R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z DEBUG request\{method=GET uri=/mcp version=HTTP/1\.1 client=127\.0\.0\.1:\d+\}: quarrow::http: finished processing request latency=\d+ ms status=405\n)")))
        << out;
    // never the credentials
    EXPECT_EQ(out.find(q.authorization().substr(6)), std::string::npos);
    EXPECT_EQ(out.find("\x1b["), std::string::npos);
  }
  {
    // default filter: only the announcement; colours without NO_COLOR
    auto env = sqlite_env(dir);
    env.erase("NO_COLOR");
    const auto port = support::free_port();
    env["PORT"] = std::to_string(port);
    support::ProcessOptions o;
    o.env = env;
    auto p = support::Process::start(o);
    ASSERT_TRUE(p.wait_for_err("credentials", 30s)) << p.err();
    ASSERT_TRUE(support::wait_for_port(port, 10s));
    HttpClient c(port);
    ASSERT_TRUE(c.request("GET", "/health"));
    p.signal(SIGINT);
    ASSERT_TRUE(p.wait(30s).has_value());
    const std::string out = p.out();
    EXPECT_NE(out.find("\x1b["), std::string::npos);
    EXPECT_EQ(out.find("processing request"), std::string::npos) << out;
    EXPECT_NE(out.find("quarrow listening"), std::string::npos);
    EXPECT_NE(out.find("shutdown requested"), std::string::npos);
  }
  {
    // an empty list logs nothing at all
    auto env = sqlite_env(dir);
    env["LOG_LEVEL"] = "";
    auto q = support::start_quarrow(env);
    q.process.signal(SIGINT);
    ASSERT_TRUE(q.process.wait(30s).has_value());
    EXPECT_EQ(q.process.out(), "");
  }
}

// ---------------------------------------------------------------------------
// Shutdown

TEST(shell_shutdown, sigint_closes_idle_connections_and_exits_0) {
  support::TempDir dir;
  make_database(dir.path() / "db.sqlite");
  auto q = support::start_quarrow(sqlite_env(dir));
  HttpClient idle(q.port);
  ASSERT_TRUE(idle.request("GET", "/health"));
  HttpClient silent(q.port);
  ASSERT_TRUE(silent.connect());

  q.process.signal(SIGINT);
  EXPECT_TRUE(q.process.wait_for_out("shutdown requested", 10s));
  q.process.signal(SIGINT);  // a second one changes nothing
  EXPECT_TRUE(idle.server_closed(10s));
  EXPECT_TRUE(silent.server_closed(10s));
  auto st = q.process.wait(30s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->exited && st->code == 0) << support::describe(st);
  EXPECT_FALSE(support::wait_for_port(q.port, 100ms));
}

TEST(shell_shutdown, sigint_lets_a_running_call_finish) {
  support::TempDir dir;
  const auto db = dir.path() / "db.sqlite";
  make_database(db);
  auto q = support::start_quarrow(sqlite_env(dir));

  // another process holds an exclusive lock for a while, so the select waits
  support::ProcessOptions lock;
  lock.binary = "/bin/sh";
  lock.args = {"-c",
               "(echo 'BEGIN EXCLUSIVE;'; echo \"SELECT 'locked';\"; sleep 3; echo 'COMMIT;') | "
               "/usr/bin/sqlite3 " +
                   db.string()};
  auto holder = support::Process::start(lock);
  ASSERT_TRUE(holder.wait_for_out("locked", 10s)) << holder.err();

  const std::string call =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"db_select","arguments":{"schema":"main","table":"items"}}})";
  std::optional<std::expected<support::HttpResponse, std::string>> answer;
  std::thread client([&] {
    HttpClient c(q.port);
    answer = c.request("POST", "/mcp",
                       {{"authorization", q.authorization()}, {"content-type", "application/json"}},
                       call);
  });
  std::this_thread::sleep_for(500ms);
  q.process.signal(SIGINT);
  EXPECT_TRUE(q.process.wait_for_out("shutdown requested", 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(q.process.running());
  HttpClient late(q.port);
  EXPECT_FALSE(late.connect()) << "a new connection was accepted while draining";

  client.join();
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(*answer) << answer->error();
  EXPECT_EQ((*answer)->status, 200);
  EXPECT_NE((*answer)->body.find(R"("id":7)"), std::string::npos);
  EXPECT_NE((*answer)->body.find(R"("isError":false)"), std::string::npos) << (*answer)->body;
  EXPECT_EQ((*answer)->header("connection"), "close");
  auto st = q.process.wait(30s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->exited && st->code == 0) << support::describe(st);
  holder.wait(10s);
}

TEST(shell_shutdown, sigterm_ends_at_once) {
  support::TempDir dir;
  make_database(dir.path() / "db.sqlite");
  auto q = support::start_quarrow(sqlite_env(dir));
  q.process.signal(SIGTERM);
  auto st = q.process.wait(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->exited);
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_EQ(q.process.out().find("shutdown requested"), std::string::npos);
}

}  // namespace

namespace {

TEST(shell_accept, out_of_descriptors_pauses_then_recovers) {
  support::TempDir dir;
  make_database(dir.path() / "db.sqlite");
  const auto port = support::free_port();
  support::ProcessOptions o;
  o.binary = "/bin/sh";
  o.args = {"-c", "ulimit -n 32 && exec " + support::quarrow_binary()};
  o.env = sqlite_env(dir);
  o.env["PORT"] = std::to_string(port);
  auto p = support::Process::start(o);
  ASSERT_TRUE(p.wait_for_err("credentials", 30s)) << p.err();
  ASSERT_TRUE(support::wait_for_port(port, 10s));

  std::vector<std::unique_ptr<HttpClient>> hogs;
  for (int i = 0; i < 40; ++i) {
    hogs.push_back(std::make_unique<HttpClient>(port));
    (void)hogs.back()->connect();
  }
  EXPECT_TRUE(p.wait_for_out("accept error: ", 10s)) << p.out();
  // a warning, not an error: idle connections make room and serving goes on
  EXPECT_NE(p.out().find(" WARN "), std::string::npos) << p.out();
  hogs.clear();

  // once descriptors are free again, new connections are served
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    HttpClient c(port);
    c.set_timeout(5s);
    auto r = c.request("GET", "/health");
    served = r && r->status == 200;
    if (!served) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served);
  EXPECT_TRUE(p.running());
  // once, not once per attempt
  const std::string out = p.out();
  EXPECT_EQ(out.find("accept error: "), out.rfind("accept error: ")) << out;
  p.signal(SIGINT);
  auto st = p.wait(30s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->exited && st->code == 0) << support::describe(st);
}

}  // namespace
