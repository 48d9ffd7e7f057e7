#pragma once

// A small blocking HTTP/1.1 client for tests.
//
//   support::HttpClient c(port);                       // 127.0.0.1, connects lazily
//   auto r = c.request("POST", "/mcp", {{"authorization", support::basic_auth("u", "p")},
//                                       {"content-type", "application/json"}}, body);
//   ASSERT_TRUE(r) << r.error();                      // std::expected<HttpResponse, std::string>
//   r->status, r->header("content-type"), r->body
//
// request() adds "host" and, for a body or a POST/PUT/PATCH, "content-length"
// (unless given), and keeps the connection open for the next call; after a
// response with "connection: close" (or a failed exchange) the next call
// reconnects. For malformed or unusual requests, send bytes yourself:
//   c.send_raw("GET / HTTP/1.1\r\nHost: x\r\n\r\n");  auto r = c.read_response();
//   c.server_closed(2s)   // true once the server has closed the connection
// Interim 1xx responses are skipped by read_response unless asked for.
// Every read waits at most timeout() (30 s by default).

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port, std::string host = "127.0.0.1");
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  std::expected<HttpResponse, std::string> request(std::string_view method, std::string_view target,
                                                   const Headers& headers = {},
                                                   std::string_view body = {});

  std::expected<void, std::string> connect();
  bool connected() const { return fd_ >= 0; }
  std::expected<void, std::string> send_raw(std::string_view bytes);
  // Reads one response; `head_request` means no body follows.
  std::expected<HttpResponse, std::string> read_response(bool head_request = false,
                                                         bool keep_interim = false);
  bool server_closed(std::chrono::milliseconds timeout);
  void close();

  void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::expected<void, std::string> fill();  // reads more bytes into buffer_
  std::expected<std::string, std::string> take_line();

  std::string host_;
  std::uint16_t port_;
  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
  std::chrono::milliseconds timeout_{30000};
};

// "Basic " + Base64 of "user:password".
std::string basic_auth(std::string_view user, std::string_view password);
// Standard Base64 with padding.
std::string base64(std::string_view raw);

}  // namespace support
