// Misbehaving clients against one quarrow on SQLite, one kind after another,
// while a bystander keeps calling /health and db_select and a writer keeps
// inserting: each misbehaviour gets its answer, the bystander's latency stays
// normal, quarrow's memory stays bounded, and the table holds exactly what
// the writer's successful calls wrote.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "reliability/reliability.hpp"
#include "support/json_text.hpp"

namespace {

using namespace std::chrono_literals;
using json::Array;
using json::Object;
using json::Value;
using rel::Clock;
using support::HttpClient;

constexpr std::size_t body_limit = 2 * 1024 * 1024;
constexpr std::string_view ping_answer = R"({"id":1,"jsonrpc":"2.0","result":{}})";

// What the bystanders saw during one phase.
struct Phase {
  std::string name;
  std::vector<double> health_ms, select_ms;
  int bystander_failures = 0;
  long rss_max_kib = 0;
};

class hostile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // 1,000 idle connections plus everything else need descriptors here and in quarrow.
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 4096 && rl.rlim_max > rl.rlim_cur) {
      rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 8192);
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
  }

  void SetUp() override {
    db_ = (dir_.path() / "hostile.db").string();
    // Rows of 1 KiB each make a select answer of about 1 MiB.
    sqlite(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT);"
        "CREATE TABLE big (id INTEGER PRIMARY KEY, payload TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
        "INSERT INTO big SELECT i, printf('%.1024c', 'x') FROM n");
    q_.emplace(support::start_quarrow({{"DATABASE_URL", "sqlite:" + db_}}));
  }

  std::string sqlite(const std::string& statements) {
    const auto script = dir_.path() / "s.sql";
    const auto output = dir_.path() / "s.out";
    support::write_file(script, statements + ";\n");
    const int rc = std::system(("sqlite3 -bail " + rel::shell_quote(db_) + " < " +
                                rel::shell_quote(script.string()) + " > " +
                                rel::shell_quote(output.string()) + " 2>&1")
                                   .c_str());
    const std::string out = rel::slurp(output);
    EXPECT_EQ(rc, 0) << statements << "\n" << out;
    return out;
  }

  support::Headers mcp_headers(std::string authorization = {}) const {
    return {{"authorization", authorization.empty() ? q_->authorization() : authorization},
            {"content-type", "application/json"}};
  }

  static std::string tool_call(std::string_view tool, const Value& arguments) {
    return json::write(
        Value(Object{{"id", 1},
                     {"jsonrpc", "2.0"},
                     {"method", "tools/call"},
                     {"params", Value(Object{{"name", Value(tool)}, {"arguments", arguments}})}}));
  }

  // "isError" and "structuredContent" of a tools/call answer.
  static Value tool_outcome(const std::string& body) {
    auto v = json::parse(body);
    const Value* result = v ? v->find("result") : nullptr;
    if (result == nullptr) return Value();
    Object out;
    for (const char* member : {"isError", "structuredContent"}) {
      if (const Value* m = result->find(member)) out.emplace(member, *m);
    }
    return Value(std::move(out));
  }

  // Every member of `expected` is in `outcome` with the same value.
  static bool matches(const Value& outcome, const Value& expected) {
    for (const auto& [k, v] : *expected.if_object()) {
      const Value* got = outcome.find(k);
      if (got == nullptr || *got != v) return false;
    }
    return true;
  }

  support::TempDir dir_;
  std::string db_;
  std::optional<support::Quarrow> q_;
};

TEST_F(hostile, misbehaving_clients_get_their_answers_and_others_keep_normal_latency) {
  std::mutex m;
  std::vector<Phase> phases{{.name = "baseline"}};
  std::atomic<bool> finished{false};

  // Bystander: /health and a select by key on two keep-alive connections.
  std::thread bystander([&] {
    HttpClient health(q_->port);
    rel::Caller caller(q_->port, q_->authorization());
    health.set_timeout(30s);
    while (!finished) {
      const auto t0 = Clock::now();
      auto h = health.request("GET", "/health");
      const double hm = rel::ms_since(t0);
      rel::Call s =
          caller.call("db_select", rel::args("main", "t", {{"filters", Value(Object{{"id", 1}})}}));
      {
        std::lock_guard lock(m);
        Phase& p = phases.back();
        if (h && h->status == 200 && h->body == "ok")
          p.health_ms.push_back(hm);
        else
          ++p.bystander_failures;
        if (s.ok())
          p.select_ms.push_back(s.ms);
        else
          ++p.bystander_failures;
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  // Writer: one insert every 20 ms; the table must end up holding exactly these.
  std::set<long long> written;
  int writer_failures = 0;
  std::thread writer([&] {
    rel::Caller caller(q_->port, q_->authorization());
    for (long long k = 1; !finished && k < 100000; ++k) {
      rel::Call c = caller.call(
          "db_insert",
          rel::args("main", "t",
                    {{"values", Value(Object{{"id", Value(std::int64_t(k))}, {"name", "w"}})}}));
      if (c.ok())
        written.insert(k);
      else
        ++writer_failures;
      std::this_thread::sleep_for(20ms);
    }
  });
  // Memory of quarrow, sampled.
  long rss_start = rel::vm_rss_kib(q_->process.pid());
  std::thread sampler([&] {
    while (!finished) {
      const long rss = rel::vm_rss_kib(q_->process.pid());
      {
        std::lock_guard lock(m);
        phases.back().rss_max_kib = std::max(phases.back().rss_max_kib, rss);
      }
      std::this_thread::sleep_for(25ms);
    }
  });
  auto phase = [&](std::string name) {
    std::lock_guard lock(m);
    phases.push_back({.name = std::move(name)});
  };
  auto hold = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };

  hold(1000ms);

  // --- Half a request, then silence: 500 connections (headers cut, or body cut).
  phase("500 half requests");
  {
    std::vector<std::unique_ptr<HttpClient>> clients;
    for (int i = 0; i < 500; ++i) {
      auto c = std::make_unique<HttpClient>(q_->port);
      const std::string bytes =
          i % 2 == 0
              ? "POST /mcp HTTP/1.1\r\nhost: x\r\ncontent-ty"
              : "POST /mcp HTTP/1.1\r\nhost: x\r\nauthorization: " + q_->authorization() +
                    "\r\ncontent-type: application/json\r\ncontent-length: 100\r\n\r\n{\"id\":1,";
      ASSERT_TRUE(c->send_raw(bytes));
      clients.push_back(std::move(c));
    }
    hold(1500ms);
    // The bound on a stalled head is a minute: they are all still open.
    int open = 0;
    for (auto& c : clients) open += c->server_closed(1ms) ? 0 : 1;
    EXPECT_EQ(open, 500);
    rel::figure("hostile", "half_requests_still_open_after_1.5s", open);
  }

  // --- 1,000 idle keep-alive connections after one request each.
  phase("1000 idle keep-alive connections");
  {
    std::vector<std::unique_ptr<HttpClient>> clients;
    int answered = 0;
    for (int i = 0; i < 1000; ++i) {
      auto c = std::make_unique<HttpClient>(q_->port);
      auto r = c->request("GET", "/health");
      answered += r && r->status == 200 ? 1 : 0;
      clients.push_back(std::move(c));
    }
    EXPECT_EQ(answered, 1000);
    hold(1500ms);
    // Still usable after the idle time.
    int again = 0;
    for (int i = 0; i < 1000; i += 100) {
      auto r = clients[i]->request("GET", "/health");
      again += r && r->status == 200 ? 1 : 0;
    }
    EXPECT_EQ(again, 10);
    rel::figure("hostile", "idle_keepalive_connections", answered);
  }

  // --- Byte-at-a-time headers on 300 connections; each gets its answer at the end.
  phase("300 byte-at-a-time requests");
  {
    const std::string request =
        "GET /health HTTP/1.1\r\nhost: slow\r\nx-pad: " + std::string(40, 'p') + "\r\n\r\n";
    std::vector<std::unique_ptr<HttpClient>> clients;
    for (int i = 0; i < 300; ++i) {
      clients.push_back(std::make_unique<HttpClient>(q_->port));
      ASSERT_TRUE(clients.back()->connect());
    }
    for (std::size_t at = 0; at < request.size(); ++at) {
      for (auto& c : clients) (void)c->send_raw(request.substr(at, 1));
      std::this_thread::sleep_for(20ms);
    }
    int answered = 0;
    for (auto& c : clients) {
      auto r = c->read_response();
      answered += r && r->status == 200 && r->body == "ok" ? 1 : 0;
    }
    EXPECT_EQ(answered, 300);
    rel::figure("hostile", "byte_at_a_time_requests_answered", answered);
  }

  // --- Clients that go away in the middle of a ~1 MiB answer.
  phase("100 disconnects mid-response (1 MiB answers)");
  {
    const std::string body = tool_call("db_select", rel::args("main", "big", {{"limit", 1000}}));
    const std::string request =
        "POST /mcp HTTP/1.1\r\nhost: x\r\nauthorization: " + q_->authorization() +
        "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    int cut = 0;
    for (int i = 0; i < 100; ++i) {
      const int fd = rel::connect_raw(q_->port);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
      char buf[4096];
      if (::recv(fd, buf, sizeof buf, 0) > 0) ++cut;  // the answer began; hang up on it
      ::close(fd);
    }
    EXPECT_EQ(cut, 100);
    // A whole answer is still whole.
    rel::Caller caller(q_->port, q_->authorization());
    rel::Call whole = caller.call("db_select", rel::args("main", "big", {{"limit", 1000}}));
    EXPECT_TRUE(whole.ok()) << whole.message();
    EXPECT_EQ(whole.number("count"), 1000);
    rel::figure("hostile", "disconnects_mid_response", cut);
  }

  // --- Bodies at and one byte over the limit.
  phase("2 MiB and 2 MiB + 1 bodies");
  {
    const std::string at_limit = R"({"id":1,"method":"ping"})" + std::string(body_limit - 24, ' ');
    const std::string over = R"({"id":1,"method":"ping"})" + std::string(body_limit - 23, ' ');
    ASSERT_EQ(over.size(), body_limit + 1);
    int ok = 0, refused = 0, rounds = 0;
    const auto t0 = Clock::now();
    for (; rounds < 10 || (rounds < 200 && Clock::now() - t0 < 1500ms); ++rounds) {
      HttpClient c(q_->port);
      auto r = c.request("POST", "/mcp", mcp_headers(), at_limit);
      ok += r && r->status == 200 && r->body == ping_answer ? 1 : 0;
      HttpClient d(q_->port);
      r = d.request("POST", "/mcp", mcp_headers(), over);
      refused += r && r->status == 413 &&
                         r->body == "Failed to buffer the request body: length limit exceeded"
                     ? 1
                     : 0;
    }
    EXPECT_EQ(ok, rounds);
    EXPECT_EQ(refused, rounds);
    rel::figure("hostile", "bodies_of_2MiB_and_2MiB+1", std::to_string(rounds) + " of each");
  }

  // --- The answers of the contract, each asked many times while the bystanders run.
  phase("bad bodies, credentials and identifiers");
  {
    auto nested = [](std::size_t depth) {
      // {"id":1,"method":"ping","params":{"x":[[...]]}}: depth counts every level.
      return R"({"id":1,"method":"ping","params":{"x":)" + std::string(depth - 2, '[') +
             std::string(depth - 2, ']') + "}}";
    };
    const std::string good = support::base64(q_->username + ":" + q_->password);
    std::string one_byte = q_->password;
    one_byte.back() ^= 1;
    const std::string digits400 = "1" + std::string(399, '7');
    struct Case {
      std::string name;
      std::string body;
      std::string authorization;  // empty: the right one
      int status;
      // The body must equal `exact`, or begin with `prefix`, or carry the tool result `content`.
      std::string exact, prefix;
      std::optional<Value> content = std::nullopt;
    };
    const std::string parse_error = "Failed to parse the request body as JSON: ";
    auto nul = [](std::string_view before, std::string_view after) {
      return std::string(before) + '\0' + std::string(after);
    };
    // A tool failure: {"error": message}, flagged as an error.
    auto error_content = [](const std::string& message) {
      return Value(Object{{"isError", true},
                          {"structuredContent", Value(Object{{"error", Value(message)}})}});
    };
    const std::vector<Case> cases = {
        {"nesting 10", nested(10), "", 200, std::string(ping_answer), ""},
        {"nesting 128", nested(128), "", 200, std::string(ping_answer), ""},
        {"nesting 129", nested(129), "", 400, "", parse_error},
        {"nesting 1000", nested(1000), "", 400, "", parse_error},
        {"nesting 100000", nested(100000), "", 400, "", parse_error},
        {"invalid UTF-8 in a value", "{\"id\":1,\"method\":\"ping\",\"params\":{\"x\":\"a\xff\"}}",
         "", 400, "", parse_error},
        {"invalid UTF-8 in a key", "{\"id\":1,\"method\":\"ping\",\"params\":{\"\xc3\x28\":1}}", "",
         400, "", parse_error},
        {"lone surrogate in a value", R"({"id":1,"method":"ping","params":{"x":"\ud800"}})", "",
         400, "", parse_error},
        {"lone surrogate in a key", R"({"id":1,"method":"ping","params":{"\udc00":1}})", "", 400,
         "", parse_error},
        {"400-digit id", R"({"id":)" + digits400 + R"(,"method":"ping"})", "", 200,
         R"({"id":)" + digits400 + R"(,"jsonrpc":"2.0","result":{}})", ""},
        {"400-digit filter value",
         tool_call("db_select",
                   rel::args("main", "t",
                             {{"filters", Value(Object{{"id", Value::number(digits400)}})}})),
         "", 200, "", "", Value(Object{{"isError", true}})},
        {"400-digit value for an INTEGER column",
         tool_call(
             "db_insert",
             rel::args("main", "t", {{"values", Value(Object{{"id", Value::number(digits400)}})}})),
         "", 200, "", "", Value(Object{{"isError", true}})},
        {"password one byte off", "{\"id\":1,\"method\":\"ping\"}",
         support::basic_auth(q_->username, one_byte), 401, "", ""},
        {"credentials not Base64", "{\"id\":1,\"method\":\"ping\"}",
         "Basic " + good.substr(0, good.size() - 1) + "*", 401, "", ""},
        {"credentials without a colon", "{\"id\":1,\"method\":\"ping\"}",
         "Basic " + support::base64(q_->username + q_->password), 401, "", ""},
        // A header of 1 MB is over the HTTP layer's 64 KiB header limit.
        {"credentials of 1 MB", "{\"id\":1,\"method\":\"ping\"}",
         "Basic " + support::base64(q_->username + ":" + std::string(750000, 'p')), 431, "", ""},
        {"column with a NUL byte",
         tool_call(
             "db_select",
             rel::args("main", "t", {{"columns", Array{Value(nul("id", "; DROP TABLE t"))}}})),
         "", 200, "", "",
         error_content("unknown column " + nul("id", "; DROP TABLE t") + " on main.t")},
        {"filter key with a NUL byte",
         tool_call("db_delete",
                   rel::args("main", "t", {{"filters", Value(Object{{nul("id", "--"), 1}})}})),
         "", 200, "", "", error_content("unknown column " + nul("id", "--") + " on main.t")},
        {"table with a NUL byte",
         tool_call("db_delete",
                   Value(Object{
                       {"schema", "main"}, {"table", Value(nul("t", ""))}, {"allow_all", true}})),
         "", 200, "", "",
         error_content("unknown table main." + nul("t", "") +
                       "; call db_refresh_schema if it was created recently")},
        {"schema with a NUL byte",
         tool_call("db_insert", Value(Object{{"schema", Value(nul("main", "\"; ATTACH"))},
                                             {"table", "t"},
                                             {"values", Value(Object{{"id", 5000000}})}})),
         "", 200, "", "",
         error_content("unknown table " + nul("main", "\"; ATTACH") +
                       ".t; call db_refresh_schema if it was created recently")},
    };
    std::vector<std::string> mismatches;
    std::atomic<int> answered{0};
    // Four clients at once, each asking every case in turn: at least ten
    // rounds and at least 1.5 s, so that the bystander sees the whole mix.
    const auto t0 = Clock::now();
    rel::parallel(4, [&](int) {
      HttpClient c(q_->port);
      for (int round = 0; round < 10 || (round < 200 && Clock::now() - t0 < 1500ms); ++round) {
        for (const Case& tc : cases) {
          auto r = c.request("POST", "/mcp", mcp_headers(tc.authorization), tc.body);
          std::string problem;
          if (!r)
            problem = r.error();
          else if (r->status != tc.status)
            problem = "status " + std::to_string(r->status) + " " + r->body.substr(0, 200);
          else if (!tc.exact.empty() && r->body != tc.exact)
            problem = "body " + r->body.substr(0, 300);
          else if (!tc.prefix.empty() && !r->body.starts_with(tc.prefix))
            problem = "body " + r->body.substr(0, 300);
          else if (tc.content && !matches(tool_outcome(r->body), *tc.content))
            problem = "body " + r->body.substr(0, 300);
          else if (tc.status == 401 &&
                   r->header("www-authenticate") != R"(Basic realm="quarrow", charset="UTF-8")")
            problem = "no challenge";
          if (!problem.empty()) {
            std::lock_guard lock(m);
            mismatches.push_back(tc.name + ": " + problem);
            return;
          }
          ++answered;
        }
      }
    });
    EXPECT_TRUE(mismatches.empty())
        << mismatches.size() << " unexpected answers, first: " << mismatches.front();
    rel::figure("hostile", "contract_answers_checked", answered.load());
  }

  phase("after");
  hold(1000ms);
  finished = true;
  bystander.join();
  writer.join();
  sampler.join();

  EXPECT_TRUE(q_->process.running());
  // The table holds exactly what the writer's successful calls wrote.
  std::set<long long> stored;
  std::istringstream rows(sqlite("SELECT id FROM t"));
  for (std::string line; std::getline(rows, line);) {
    if (line.empty()) continue;
    try {
      stored.insert(std::stoll(line));
    } catch (const std::exception&) {
      ADD_FAILURE() << "unexpected row " << line;
    }
  }
  EXPECT_EQ(stored, written);
  EXPECT_EQ(writer_failures, 0);

  rel::figure("hostile", "rss_at_start_kib", rss_start);
  long rss_max = 0;
  for (const Phase& p : phases) {
    SCOPED_TRACE(p.name);
    const auto health = rel::latency(p.health_ms);
    const auto select = rel::latency(p.select_ms);
    rel::figure_latency("hostile_latency", p.name + " /health", health);
    rel::figure_latency("hostile_latency", p.name + " db_select", select);
    rel::figure("hostile_rss_kib", p.name, p.rss_max_kib);
    rss_max = std::max(rss_max, p.rss_max_kib);
    EXPECT_EQ(p.bystander_failures, 0);
    // Normal latency: the bystander is never made to wait for a misbehaving
    // client. (Its selects share SQLite with the writer, whose commits wait
    // for the disk; the bounds leave room for a machine shared with builds.)
    EXPECT_LT(select.p50, 100.0);
    EXPECT_LT(health.p50, 50.0);
  }
  EXPECT_LT(rss_max, 200 * 1024) << "quarrow's memory grew without bound";
  rel::figure("hostile", "rss_max_kib", rss_max);
  rel::figure("hostile", "rows_verified", int(stored.size()));
  rel::figure("hostile", "writer_inserts_ok", int(written.size()));
}

}  // namespace
