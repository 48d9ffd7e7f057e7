// Clients that try to make quarrow hold memory or descriptors: bodies that
// are not wanted, sent in part and held; more idle connections than quarrow
// has descriptors for. Each gets its answer at once or costs nothing, and
// quarrow goes on answering others. (The minute-long bounds on stalled
// heads and bodies are tested with short bounds in
// tests/unit/http/session_test.cpp; the one on unread answers is also waited
// out here, once.)

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "reliability/reliability.hpp"

namespace {

using namespace std::chrono_literals;
using rel::Clock;
using support::HttpClient;

constexpr std::size_t body_limit = 2 * 1024 * 1024;

// The test's own descriptors: hundreds of connections.
void raise_own_descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 4096 && rl.rlim_max > rl.rlim_cur) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// The largest VmRSS of a process while it runs.
class RssSampler {
 public:
  explicit RssSampler(pid_t pid)
      : thread_([this, pid] {
          while (!done_) {
            max_ = std::max(max_.load(), rel::vm_rss_kib(pid));
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  ~RssSampler() { stop(); }
  long stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return max_;
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<long> max_{0};
  std::thread thread_;
};

class hostile_bounds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { raise_own_descriptor_limit(); }
};

// 100 clients each declare a body of 2 MiB, send part of it and hold the
// connection: one without credentials on /mcp gets its 401 before it has
// sent its body and is closed soon after; one on a path that takes no body
// has its bytes read and dropped, and its 404 once the body is whole.
// Either way quarrow's memory stays where it was.
TEST_F(hostile_bounds, bodies_held_open_cost_no_memory) {
  auto q = support::start_quarrow({{"DATABASE_URL", "sqlite::memory:"}});
  struct Case {
    std::string name;
    std::string head;
    std::size_t sent;   // body bytes sent before holding
    int answered_early;  // the status answered before the body is whole, 0: none
    int answered_late;   // the status once the rest is sent, 0: closed by then
  };
  const std::string declared = "content-length: " + std::to_string(body_limit) + "\r\n\r\n";
  const Case cases[] = {
      {"POST /mcp without credentials",
       "POST /mcp HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n" + declared, 4096,
       401, 0},
      {"POST /mcp with wrong credentials",
       "POST /mcp HTTP/1.1\r\nhost: x\r\nauthorization: " +
           support::basic_auth(q.username, q.password + "x") +
           "\r\ncontent-type: application/json\r\n" + declared,
       4096, 401, 0},
      {"POST /nope, 1.5 MiB of 2 MiB sent", "POST /nope HTTP/1.1\r\nhost: x\r\n" + declared,
       body_limit * 3 / 4, 0, 404},
  };
  constexpr int clients = 100;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      HttpClient warm(q.port);
      ASSERT_TRUE(warm.request("GET", "/health"));
    }
    const long rss_before = rel::vm_rss_kib(q.process.pid());
    RssSampler sampler(q.process.pid());
    std::vector<std::unique_ptr<HttpClient>> held;
    int early = 0;
    for (int i = 0; i < clients; ++i) {
      auto c = std::make_unique<HttpClient>(q.port);
      c->set_timeout(5s);
      ASSERT_TRUE(c->send_raw(tc.head + std::string(tc.sent, ' ')));
      if (tc.answered_early != 0) {
        auto r = c->read_response();
        ASSERT_TRUE(r) << "no answer before the body: " << r.error();
        EXPECT_EQ(r->status, tc.answered_early);
        EXPECT_EQ(r->body, "");
        EXPECT_EQ(r->header("www-authenticate"), R"(Basic realm="quarrow", charset="UTF-8")");
        EXPECT_EQ(r->header("connection"), "close");
        ++early;
      }
      held.push_back(std::move(c));
    }
    std::this_thread::sleep_for(1500ms);
    int late = 0, closed = 0;
    for (auto& c : held) {
      if (tc.answered_late == 0) {
        closed += c->server_closed(3s) ? 1 : 0;
        continue;
      }
      ASSERT_TRUE(c->send_raw(std::string(body_limit - tc.sent, ' ')));
      auto r = c->read_response();
      late += r && r->status == tc.answered_late ? 1 : 0;
    }
    const long rss_max = sampler.stop();
    EXPECT_EQ(early, tc.answered_early != 0 ? clients : 0);
    EXPECT_EQ(late, tc.answered_late != 0 ? clients : 0);
    EXPECT_EQ(closed, tc.answered_late == 0 ? clients : 0);
    EXPECT_LT(rss_max - rss_before, 20 * 1024) << "KiB more while the bodies were held";
    rel::figure("hostile_bounds", tc.name + ": VmRSS KiB before, largest while held",
                std::to_string(rss_before) + ", " + std::to_string(rss_max));
  }
  EXPECT_TRUE(q.process.running());
}

// Request bodies of 2 MiB from 20 clients at once take memory while they are
// read; a moment after the last of them it has gone back to the system.
TEST_F(hostile_bounds, memory_of_large_bodies_goes_back) {
  auto q = support::start_quarrow({{"DATABASE_URL", "sqlite::memory:"}});
  const std::string body = R"({"id":1,"method":"ping"})" + std::string(body_limit - 24, ' ');
  {
    HttpClient warm(q.port);
    ASSERT_TRUE(warm.request("GET", "/health"));
  }
  const long rss_before = rel::vm_rss_kib(q.process.pid());
  RssSampler sampler(q.process.pid());
  std::atomic<int> answered{0};
  rel::parallel(20, [&](int) {
    HttpClient c(q.port);
    for (int i = 0; i < 3; ++i) {
      auto r = c.request("POST", "/mcp",
                         {{"authorization", q.authorization()}, {"content-type", "application/json"}},
                         body);
      answered += r && r->status == 200 ? 1 : 0;
    }
  });
  const long rss_max = sampler.stop();
  EXPECT_EQ(answered, 60);
  long rss_after = 0;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    rss_after = rel::vm_rss_kib(q.process.pid());
    if (rss_after - rss_before < 10 * 1024) break;
  }
  EXPECT_LT(rss_after - rss_before, 10 * 1024) << "KiB kept, of " << rss_max - rss_before;
  rel::figure("hostile_bounds", "2 MiB bodies x 20 clients: VmRSS KiB before, largest, after",
              std::to_string(rss_before) + ", " + std::to_string(rss_max) + ", " +
                  std::to_string(rss_after));
}

// With its descriptors capped at 128 (hard limit too, so raising the soft
// one does not help), quarrow gets 200 idle connections: it closes the ones
// that have waited longest to make room, a new client's /health is answered
// within seconds, and the log warns once, not once per attempt.
TEST_F(hostile_bounds, idle_connections_beyond_the_descriptors_make_room) {
  auto q = support::start_quarrow({{"DATABASE_URL", "sqlite::memory:"}}, 30s, {},
                                  {"/usr/bin/prlimit", "--nofile=128:128"});
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    const int fd = rel::connect_raw(q.port);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // quarrow has run out by now
  EXPECT_TRUE(q.process.wait_for_out("accept error: ", 5s)) << q.process.out();

  HttpClient c(q.port);
  c.set_timeout(5s);
  const auto t0 = Clock::now();
  auto r = c.request("GET", "/health");
  const double ms = rel::ms_since(t0);
  ASSERT_TRUE(r) << r.error() << "\n" << q.process.out();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
  // once more, a second later: room is still made
  std::this_thread::sleep_for(1s);
  HttpClient d(q.port);
  d.set_timeout(5s);
  auto again = d.request("GET", "/health");
  EXPECT_TRUE(again && again->status == 200) << (again ? "" : again.error());

  // the ones that have waited longest went first
  std::vector<bool> was_closed;
  for (int fd : idle) {
    char b;
    was_closed.push_back(::recv(fd, &b, 1, MSG_DONTWAIT) == 0);
    ::close(fd);
  }
  const int closed = int(std::count(was_closed.begin(), was_closed.end(), true));
  EXPECT_EQ(std::count(was_closed.begin(), was_closed.begin() + 40, true), 40);
  EXPECT_EQ(std::count(was_closed.end() - 40, was_closed.end(), true), 0);
  const std::string out = q.process.out();
  std::size_t warnings = 0;
  for (std::size_t at = 0; (at = out.find("accept error: ", at)) != std::string::npos; ++at)
    ++warnings;
  EXPECT_EQ(warnings, 1u) << out;
  EXPECT_NE(out.find("WARN"), std::string::npos) << out;
  EXPECT_GT(closed, 0);
  EXPECT_TRUE(q.process.running());
  rel::figure("hostile_bounds", "descriptors: /health answered after (ms)", ms);
  rel::figure("hostile_bounds", "descriptors: idle connections closed to make room", closed);
}

// The sockets quarrow has open (database files, which the pool may open
// meanwhile, are not counted).
long open_sockets(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code link_error;
    const auto target = std::filesystem::read_symlink(it->path(), link_error);
    if (!link_error && target.string().starts_with("socket:")) ++n;
  }
  return n;
}

// Two clients ask for an answer of about 40 MB each and never read it: a
// minute without progress later their connections are closed, and the
// memory of both answers goes back to the system.
TEST_F(hostile_bounds, unread_large_answers_are_let_go) {
  support::TempDir dir;
  const std::string db = (dir.path() / "big.db").string();
  const auto script = dir.path() / "s.sql";
  // ten values of 2,000,000 characters
  support::write_file(script,
                      "CREATE TABLE big (id INTEGER PRIMARY KEY, body TEXT);"
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10) "
                      "INSERT INTO big SELECT i, replace(hex(zeroblob(1000000)), '0', 'a') FROM n;\n");
  ASSERT_EQ(std::system(("sqlite3 -bail " + rel::shell_quote(db) + " < " +
                         rel::shell_quote(script.string()))
                            .c_str()),
            0);
  auto q = support::start_quarrow({{"DATABASE_URL", "sqlite:" + db}});
  const pid_t pid = q.process.pid();
  {
    HttpClient warm(q.port);
    ASSERT_TRUE(warm.request("GET", "/health"));
  }
  const long rss_before = rel::vm_rss_kib(pid);
  const long sockets_before = open_sockets(pid);
  const std::string body =
      R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"name":"db_select",)"
      R"("arguments":{"schema":"main","table":"big"}}})";
  const std::string request = "POST /mcp HTTP/1.1\r\nhost: x\r\nauthorization: " +
                              q.authorization() +
                              "\r\ncontent-type: application/json\r\ncontent-length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<int> readers;
  for (int i = 0; i < 2; ++i) {
    const int fd = rel::connect_raw(q.port);
    ASSERT_GE(fd, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    readers.push_back(fd);
  }
  // both answers are made and stuck in their sends
  long rss_held = 0;
  for (int i = 0; i < 200 && rss_held - rss_before < 100 * 1024; ++i) {
    std::this_thread::sleep_for(100ms);
    rss_held = rel::vm_rss_kib(pid);
  }
  ASSERT_GT(rss_held - rss_before, 100 * 1024) << "KiB: the answers were never made";
  std::this_thread::sleep_for(5s);
  EXPECT_GT(rel::vm_rss_kib(pid) - rss_before, 100 * 1024) << "KiB: let go before the minute";

  // a minute without progress, then a few seconds' margin
  long rss_after = rss_held;
  long sockets_after = 0;
  const auto deadline = Clock::now() + 70s;
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(500ms);
    rss_after = rel::vm_rss_kib(pid);
    sockets_after = open_sockets(pid);
    if (sockets_after <= sockets_before && rss_after - rss_before < 20 * 1024) break;
  }
  for (int fd : readers) ::close(fd);
  EXPECT_LE(sockets_after, sockets_before) << "the unread connections are still open";
  EXPECT_LT(rss_after - rss_before, 20 * 1024) << "KiB kept, of " << rss_held - rss_before;
  EXPECT_TRUE(q.process.running());
  HttpClient after(q.port);
  auto r = after.request("GET", "/health");
  EXPECT_TRUE(r && r->status == 200);
  rel::figure("hostile_bounds", "2 unread 40 MB answers: VmRSS KiB before, held, after",
              std::to_string(rss_before) + ", " + std::to_string(rss_held) + ", " +
                  std::to_string(rss_after));
}

// Started with a soft limit of 64 descriptors under a higher hard one,
// quarrow raises its soft limit to the hard one.
TEST_F(hostile_bounds, soft_descriptor_limit_is_raised_to_the_hard_one) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  const rlim_t hard = std::min<rlim_t>(own.rlim_max, 4096);
  if (hard <= 64) GTEST_SKIP() << "hard limit " << own.rlim_max;
  auto q = support::start_quarrow({{"DATABASE_URL", "sqlite::memory:"}}, 30s, {},
                                  {"/usr/bin/prlimit", "--nofile=64:" + std::to_string(hard)});
  std::ifstream limits("/proc/" + std::to_string(q.process.pid()) + "/limits");
  std::string line;
  std::string found;
  while (std::getline(limits, line))
    if (line.starts_with("Max open files")) found = line;
  std::istringstream fields(found.substr(std::string_view("Max open files").size()));
  std::string soft, hard_text;
  fields >> soft >> hard_text;
  EXPECT_EQ(soft, std::to_string(hard)) << found;
  EXPECT_EQ(hard_text, std::to_string(hard)) << found;
}

}  // namespace
