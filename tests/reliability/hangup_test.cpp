// A client that hangs up while its select runs: quarrow on SQLite stops the
// select instead of spending a core on rows nobody will read, and serves the
// next call at once.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "reliability/reliability.hpp"

namespace {

using namespace std::chrono_literals;
using json::Object;
using json::Value;

// CPU time (user and system) the process has used so far.
std::chrono::milliseconds cpu_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // the fields after the command's closing parenthesis: state is field 3,
  // utime field 14 and stime field 15
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

std::string tool_call(std::string_view tool, Value arguments) {
  return json::write(
      Value(Object{{"id", 1},
                   {"jsonrpc", "2.0"},
                   {"method", "tools/call"},
                   {"params", Value(Object{{"name", Value(tool)}, {"arguments", arguments}})}}));
}

// A table holding one text value of 1,000,000 "a", and quarrow over it.
class hangup : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string db = (dir_.path() / "hangup.db").string();
    const auto script = dir_.path() / "s.sql";
    support::write_file(script,
                        "CREATE TABLE doc (id INTEGER PRIMARY KEY, body TEXT);"
                        "INSERT INTO doc VALUES (1, replace(hex(zeroblob(500000)), '0', 'a'));\n");
    ASSERT_EQ(std::system(("sqlite3 -bail " + rel::shell_quote(db) + " < " +
                           rel::shell_quote(script.string()))
                              .c_str()),
              0);
    q_.emplace(support::start_quarrow({{"DATABASE_URL", "sqlite:" + db}}));
  }

  // The raw request of a db_select of the ids whose body is LIKE `pattern`:
  // "%", `length` times "a", then "b", which every start of the value tries
  // against `length` characters before the "b" fails it.
  std::string slow_select(std::size_t length) const {
    const std::string body = tool_call(
        "db_select",
        Value(Object{
            {"schema", "main"},
            {"table", "doc"},
            {"columns", Value(json::Array{Value("id")})},
            {"filters", Value(Object{{"body", Value(Object{{"like", "%" + std::string(length, 'a') +
                                                                        "b"}})}})}}));
    return "POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: " + q_->authorization() +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }

  support::TempDir dir_;
  std::optional<support::Quarrow> q_;
};

TEST_F(hangup, select_stops_when_its_client_leaves) {
  support::Quarrow& q = *q_;
  const support::Headers headers{{"authorization", q.authorization()},
                                 {"content-type", "application/json"}};
  {
    support::HttpClient client(q.port);
    const std::string request = slow_select(5000);  // seconds of work
    const auto idle = cpu_time(q.process.pid());
    ASSERT_TRUE(client.send_raw(request));
    // the client leaves once the select is under way (at least half a
    // second, and until it has used a quarter second of CPU time on a busy
    // machine)
    std::this_thread::sleep_for(500ms);
    const auto deadline = rel::Clock::now() + 10s;
    while (cpu_time(q.process.pid()) - idle < 250ms && rel::Clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    ASSERT_GE(cpu_time(q.process.pid()) - idle, 250ms) << "the select never got under way";
    client.close();
  }
  const auto left = rel::Clock::now();

  // Within a second of the hang-up the select has stopped: a second later
  // quarrow has used next to no CPU time.
  std::this_thread::sleep_for(1s);
  const auto before = cpu_time(q.process.pid());
  std::this_thread::sleep_for(1s);
  const auto spent = cpu_time(q.process.pid()) - before;
  EXPECT_LT(spent, 200ms) << "quarrow kept working for the client that left";
  EXPECT_LT(rel::Clock::now() - left, 3s);

  // The next call, on a new connection, is served at once.
  support::HttpClient next(q.port);
  const auto start = rel::Clock::now();
  auto r = next.request(
      "POST", "/mcp", headers,
      tool_call(
          "db_select",
          Value(Object{{"schema", "main"},
                       {"table", "doc"},
                       {"columns", Value(json::Array{Value("id")})},
                       {"filters", Value(Object{{"body", Value(Object{{"like", "a%"}})}})}})));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find(R"("rows":[{"id":1}])"), std::string::npos) << r->body;
  EXPECT_LT(rel::ms_since(start), 1000.0);
}

}  // namespace

namespace {

// A client that sends its next request while its select runs is still
// there: the select runs to its end and both are answered in order.
TEST_F(hangup, pipelined_request_keeps_the_select) {
  support::HttpClient client(q_->port);
  ASSERT_TRUE(client.send_raw(slow_select(1000)));  // a second or so
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(client.send_raw("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto selected = client.read_response();
  ASSERT_TRUE(selected) << selected.error();
  EXPECT_EQ(selected->status, 200);
  EXPECT_NE(selected->body.find(R"("structuredContent":{"count":0,"rows":[]})"), std::string::npos)
      << selected->body;
  auto health = client.read_response();
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok");
}

}  // namespace
