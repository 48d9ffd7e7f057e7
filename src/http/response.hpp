#pragma once

// Plain pieces of the HTTP layer that need no socket: the JSON content-type
// check and the response writer.

#include <cstddef>
#include <string>
#include <string_view>

namespace http {

// True for application/json and any application/<x>+json, with or without
// parameters (type and subtype compared case-insensitively), e.g.
// "application/json; charset=utf-8" or "application/vnd.example+json".
bool is_json_content_type(std::string_view value) noexcept;

// "OK", "Not Found", ... ("" for codes the service never sends).
std::string_view reason_phrase(int status) noexcept;

struct ResponseHead {
  int status = 200;
  std::string_view content_type;      // omitted when empty
  std::string_view www_authenticate;  // omitted when empty
  std::string_view allow;             // methods of the route, for 405; omitted when empty
  std::size_t content_length = 0;
  bool close = false;                 // adds "connection: close"
  bool keep_alive = false;            // adds "connection: keep-alive" (HTTP/1.0 clients)
};

// Appends the status line, the headers (with a date) and `body` to `out`.
// Pass an empty body for HEAD requests; content_length is written as given.
void write_response(std::string& out, const ResponseHead& head, std::string_view body);

// Plain-text bodies of the answers the HTTP layer gives on its own.
inline constexpr std::string_view text_plain = "text/plain; charset=utf-8";
inline constexpr std::string_view unsupported_media_type_body =
    "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view payload_too_large_body =
    "Failed to buffer the request body: length limit exceeded";

// The largest request body accepted on POST /mcp.
inline constexpr std::size_t body_limit = 2 * 1024 * 1024;

}  // namespace http
