/*
 * Renders response heads into a string and checks the bytes that http::write_response adds. One
 * test matches a whole response against a pattern, a table looks for header lines that must or
 * must not appear, and the last starts from a buffer that already holds text. No connection is
 * involved, so each test sees exactly what would be sent.
 */
#include "http/response.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

TEST(write_response, layout) {
  std::string out;
  http::ResponseHead head;
  head.status = 415;
  head.content_type = http::text_plain;
  const std::string_view body = "Expected request with `Content-Type: application/json`";
  head.content_length = body.size();
  http::write_response(out, head, body);
  // The date changes on each run, so only its shape is matched. regex_match must cover the whole
  // string, which also pins the header order and rules out extra bytes.
  const std::regex expected(
      "HTTP/1\\.1 415 Unsupported Media Type\r\n"
      "content-type: text/plain; charset=utf-8\r\n"
      "content-length: 54\r\n"
      "date: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n"
      "\r\n"
      "Expected request with `Content-Type: application/json`");
  EXPECT_TRUE(std::regex_match(out, expected)) << out;
}

TEST(write_response, headers_by_situation) {
  struct Case {
    std::string_view name;
    http::ResponseHead head;
    std::string_view body;
    std::vector<std::string_view> present, absent;
  };
  // The heads are positional: status, content type, challenge, allow, length, close, keep-alive.
  // The "close" case sets both flags to show that close wins.
  const Case cases[] = {
      {"challenge",
       {401, "", R"(Basic realm="quarrow", charset="UTF-8")", "", 0, false, false},
       "",
       {"HTTP/1.1 401 Unauthorized\r\n",
        "www-authenticate: Basic realm=\"quarrow\", charset=\"UTF-8\"\r\n",
        "content-length: 0\r\n"},
       {"content-type", "connection"}},
      {"close",
       {413, http::text_plain, "", "", 56, true, true},
       "",
       {"connection: close\r\n"},
       {"keep-alive"}},
      {"keep_alive",
       {200, "application/json", "", "", 2, false, true},
       "{}",
       {"connection: keep-alive\r\n", "\r\n\r\n{}"},
       {"close"}},
      {"head_keeps_length",
       {200, http::text_plain, "", "", 2, false, false},
       "",
       {"content-length: 2\r\n"},
       {"\r\n\r\nok", "allow"}},
      {"method_not_allowed",
       {405, "", "", "GET,HEAD", 0, false, false},
       "",
       {"HTTP/1.1 405 Method Not Allowed\r\n", "allow: GET,HEAD\r\n"},
       {"content-type"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string out;
    http::write_response(out, tc.head, tc.body);
    // With an empty body this means the output stops right after the blank line.
    EXPECT_TRUE(out.ends_with(std::string("\r\n\r\n") + std::string(tc.body))) << out;
    for (auto p : tc.present) EXPECT_NE(out.find(p), std::string::npos) << p << "\n" << out;
    for (auto a : tc.absent) EXPECT_EQ(out.find(a), std::string::npos) << a << "\n" << out;
  }
}

TEST(write_response, appends_to_the_buffer) {
  // An interim answer may already be waiting in the buffer, so it must survive in front.
  std::string out = "HTTP/1.1 100 Continue\r\n\r\n";
  http::write_response(out, {202, "", "", "", 0, false, false}, "");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 202 Accepted\r\n")) << out;
}

}  // namespace
