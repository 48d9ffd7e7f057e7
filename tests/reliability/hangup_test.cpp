// A client that hangs up while its select runs: quarrow on SQLite stops the
// select instead of spending a core on rows nobody will read, and serves the
// next call at once.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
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

TEST(hangup, select_stops_when_its_client_leaves) {
  support::TempDir dir;
  const std::string db = (dir.path() / "hangup.db").string();
  const auto script = dir.path() / "s.sql";
  // one text value of 1,000,000 "a"
  support::write_file(script,
                      "CREATE TABLE doc (id INTEGER PRIMARY KEY, body TEXT);"
                      "INSERT INTO doc VALUES (1, replace(hex(zeroblob(500000)), '0', 'a'));\n");
  ASSERT_EQ(std::system(("sqlite3 -bail " + rel::shell_quote(db) + " < " +
                         rel::shell_quote(script.string()))
                            .c_str()),
            0);
  support::Quarrow q = support::start_quarrow({{"DATABASE_URL", "sqlite:" + db}});
  const support::Headers headers{{"authorization", q.authorization()},
                                 {"content-type", "application/json"}};

  // A match that takes the library seconds: every start of the value is
  // tried against 5,000 characters before the "b" fails it.
  const std::string slow_pattern = "%" + std::string(5000, 'a') + "b";
  const std::string slow = tool_call(
      "db_select",
      Value(Object{{"schema", "main"},
                   {"table", "doc"},
                   {"columns", Value(json::Array{Value("id")})},
                   {"filters", Value(Object{{"body", Value(Object{{"like", slow_pattern}})}})}}));
  {
    support::HttpClient client(q.port);
    const std::string request = "POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                                q.authorization() +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(slow.size()) + "\r\n\r\n" + slow;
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
      tool_call("db_select",
                Value(Object{{"schema", "main"},
                             {"table", "doc"},
                             {"columns", Value(json::Array{Value("id")})},
                             {"filters", Value(Object{{"body", Value(Object{{"like", "a%"}})}})}})));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find(R"("rows":[{"id":1}])"), std::string::npos)
      << r->body;
  EXPECT_LT(rel::ms_since(start), 1000.0);
}

}  // namespace
