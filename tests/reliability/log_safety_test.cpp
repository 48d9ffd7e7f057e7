// Hostile request targets against one quarrow logging at debug level, over
// real sockets: every line it writes stays short, is well-formed UTF-8
// without control characters, holds no password from a target or a
// header, and names the client whose request it traces.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "reliability/reliability.hpp"
#include "text/utf8.hpp"

namespace {

using namespace std::chrono_literals;

// What one request on a connection of its own brought back.
struct Exchange {
  std::uint16_t local_port = 0;  // the client's side of the connection
  std::string response;          // everything the server sent until it closed
};

// Sends `request` (which asks to close the connection) from a fresh socket
// and reads until the server closes.
Exchange exchange(std::uint16_t port, const std::string& request) {
  Exchange e;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return e;
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    e.local_port = ntohs(a.sin_port);
    std::size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      e.response.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return e;
}

// The lines of `out` without their line feeds.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = out.find('\n', at);
    if (end == std::string::npos) {
      lines.push_back(out.substr(at));
      break;
    }
    lines.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The first control character of `line` (C1 and the right-to-left override
// included), or npos.
std::size_t control_at(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7F) return i;
    if (c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) < 0xA0)
      return i;
    if (line.substr(i).starts_with("\xe2\x80\xae")) return i;
  }
  return std::string_view::npos;
}

TEST(log_safety, hostile_targets_give_short_clean_lines_that_name_the_client) {
  support::TempDir dir;
  auto q = support::start_quarrow(
      {{"DATABASE_URL", "sqlite://" + (dir.path() / "db.sqlite").string() + "?mode=rwc"},
       {"LOG_LEVEL", "debug"}});

  // 65,000 bytes the parser lets through: bytes that are not UTF-8, an
  // overlong "/", a C1 control (the one-byte CSI of some terminals), a
  // right-to-left override
  const std::string pattern = "ab\xff\xfe\xc0\xaf\xc2\x9b\xe2\x80\xae%0a";
  std::string filler;
  while (filler.size() < 65'000) filler += pattern;
  filler.resize(65'000);
  const std::string long_target = "/health?" + filler;
  const std::string password = "Pa55-w0rd-9f";
  const std::string wrong_password = "Wr0ng-Pa55-71";

  struct Request {
    std::string_view name;
    std::string bytes;
    int status;
    std::string_view shown;  // what the trace shows of the target; empty: no trace
  };
  const Request requests[] = {
      {"long_target", "GET " + long_target + " HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n",
       200, "uri=/health?ab\\xFF\\xFE\\xC0\\xAF\\xC2\\x9B\\xE2\\x80\\xAE%0aab"},
      // answered 501, which the trace also logs as an error
      {"long_target_rejected",
       "GET " + long_target +
           " HTTP/1.1\r\nhost: x\r\ntransfer-encoding: gzip\r\nconnection: close\r\n\r\n",
       501, "uri=/health?ab\\xFF"},
      {"absolute_form_with_password",
       "GET http://ops:" + password +
           "@127.0.0.1/health HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n",
       200, "uri=http://***@127.0.0.1/health "},
      {"failed_login",
       "POST /mcp HTTP/1.1\r\nhost: x\r\nauthorization: " +
           support::basic_auth("test", wrong_password) +
           "\r\ncontent-type: application/json\r\ncontent-length: 2\r\nconnection: "
           "close\r\n\r\n{}",
       401, "uri=/mcp "},
      // control bytes in a target end the request before it is traced
      {"control_bytes", "GET /health?a\x1b[2J\x01\x7f HTTP/1.1\r\nhost: x\r\n\r\n", 400, ""},
  };
  std::vector<Exchange> exchanges;
  for (const auto& r : requests) {
    SCOPED_TRACE(r.name);
    Exchange e = exchange(q.port, r.bytes);
    ASSERT_NE(e.local_port, 0);
    EXPECT_TRUE(e.response.starts_with("HTTP/1.1 " + std::to_string(r.status) + " "))
        << e.response.substr(0, 200);
    exchanges.push_back(std::move(e));
  }

  // four traced requests, each started and finished
  const auto deadline = rel::Clock::now() + 10s;
  std::string out;
  for (;;) {
    out = q.process.out();
    std::size_t finished = 0;
    for (std::size_t at = out.find("finished processing"); at != std::string::npos;
         at = out.find("finished processing", at + 1))
      ++finished;
    if (finished >= 4 || rel::Clock::now() > deadline) break;
    std::this_thread::sleep_for(20ms);
  }

  const std::vector<std::string> lines = lines_of(out);
  EXPECT_LT(out.size(), 16u * 1024) << "the log grew with the targets";
  for (const std::string& line : lines) {
    SCOPED_TRACE(line.substr(0, 300));
    EXPECT_LT(line.size(), 1024u);
    EXPECT_TRUE(text::is_utf8(line));
    EXPECT_EQ(control_at(line), std::string::npos);
    EXPECT_EQ(line.find(password), std::string::npos);
    EXPECT_EQ(line.find(wrong_password), std::string::npos);
    EXPECT_EQ(line.find("ops:"), std::string::npos);
  }

  // each traced request's lines carry its client's address and port, and
  // show its target escaped, masked and cut
  for (std::size_t i = 0; i < std::size(requests); ++i) {
    SCOPED_TRACE(requests[i].name);
    const std::string client = "client=127.0.0.1:" + std::to_string(exchanges[i].local_port) + "}";
    std::vector<std::string> traced;
    for (const std::string& line : lines)
      if (line.find(client) != std::string::npos) traced.push_back(line);
    if (requests[i].shown.empty()) {
      EXPECT_TRUE(traced.empty());
      continue;
    }
    ASSERT_GE(traced.size(), 2u) << out.substr(0, 4000);
    for (const std::string& line : traced) {
      EXPECT_NE(line.find(requests[i].shown), std::string::npos) << line;
      if (requests[i].name.starts_with("long_target")) {
        EXPECT_NE(line.find(std::string("...(cut) version=HTTP/1.1 ") + client), std::string::npos)
            << line;
      }
    }
    const auto has = [&](const std::string& part) {
      return std::any_of(traced.begin(), traced.end(), [&](const std::string& line) {
        return line.find(part) != std::string::npos;
      });
    };
    EXPECT_TRUE(has(" DEBUG request{"));
    EXPECT_TRUE(has("status=" + std::to_string(requests[i].status)));
    EXPECT_EQ(has(" ERROR request{"), requests[i].status >= 500);
  }
}

}  // namespace
