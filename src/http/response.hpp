#pragma once

// The one response head of the HTTP layer and its writer; no socket needed.

#include <cstddef>
#include <string>
#include <string_view>

namespace http {

// "OK", "Not Found", ... ("" for codes the service never sends).
std::string_view reason_phrase(int status) noexcept;

struct ResponseHead {
  int status = 200;
  std::string_view content_type;      // omitted when empty
  std::string_view www_authenticate;  // omitted when empty
  std::string_view allow;             // methods of the route, for 405; omitted when empty
  std::size_t content_length = 0;
  bool close = false;       // adds "connection: close"
  bool keep_alive = false;  // adds "connection: keep-alive" unless `close` is set
                            // (said to HTTP/1.0 clients)
};

// Appends the status line and the headers (with a date), up to and with the
// empty line; content_length is written as given.
void write_head(std::string& out, const ResponseHead& head);

// Appends the status line, the headers (with a date) and `body` to `out`.
// Pass an empty body for HEAD requests; content_length is written as given.
void write_response(std::string& out, const ResponseHead& head, std::string_view body);

// The content type of the plain-text bodies the HTTP layer writes itself.
inline constexpr std::string_view text_plain = "text/plain; charset=utf-8";

}  // namespace http
