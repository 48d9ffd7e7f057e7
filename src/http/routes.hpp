#pragma once

// What to answer to one request, decided from its head alone: the routes
// (GET/HEAD /health, POST /mcp behind Basic auth, 404 and 405 for the rest),
// the checks made before any body byte is read (transfer coding, content
// type, declared length), what becomes of the body, and whether the
// connection stays open. Plain data in and out, no socket: the session loop
// in server.cpp reads and writes, this file decides.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "auth/auth.hpp"
#include "http/response.hpp"

namespace http {

// The parts of a parsed request head that routing looks at. Views into the
// parser's storage; valid while the request is.
struct RequestHead {
  std::string_view method;  // as sent; "GET", "HEAD" and "POST" are matched case-sensitively
  std::string_view target;  // origin form ("/mcp?x") or absolute form ("http://h/mcp")
  unsigned version = 11;    // 10 for HTTP/1.0, 11 for HTTP/1.1
  // The client's Connection header (or the version's default) lets the
  // connection stay open after this request.
  bool keep_alive = true;
  std::optional<std::string_view> authorization;  // the first Authorization field
  std::optional<std::string_view> content_type;   // the first Content-Type field
  std::optional<std::uint64_t> content_length;
  std::span<const std::string_view> transfer_encoding;  // every Transfer-Encoding field value
  std::string_view expect;    // the first Expect field, "" when there is none
  bool body_follows = false;  // the head announces body bytes that are not read yet
};

// What happens to the body bytes that follow the head.
enum class BodyStep {
  none,   // nothing follows the head
  read,   // read up to `body_limit` bytes and hand them to the endpoint
  skip,   // read up to `body_limit` bytes, dropping them, so the connection can go on
  leave,  // never read them: the connection closes (lingering) after the response
};

// The decision for one request.
struct Route {
  // The response as the route gives it. `head.content_length` is the length
  // of the full body even for HEAD, where `body` is empty.
  ResponseHead head;
  std::string_view body;
  BodyStep body_step = BodyStep::none;
  // Write "HTTP/1.1 100 Continue" before reading the body: the client asked
  // to wait for it.
  bool send_continue = false;
  // The body goes to the MCP endpoint, whose reply replaces `head`'s status
  // and content type and `body`.
  bool call_endpoint = false;
  // Request bytes may remain unread when the response is sent: close with a
  // lingering shutdown so the peer sees the response, not a reset. Implies
  // `head.close`.
  bool linger = false;
};

// Decides the answer to `request`. Order of checks: an unsupported transfer
// coding (501, closing); then the path without query: /health (GET and HEAD
// answer "ok", other methods 405), /mcp (Basic auth against `credentials`
// first (401), then POST only (405), a JSON content type (415), a declared
// length within `body_limit` (413), else the endpoint), anything else 404.
// A body that the route does not want is skipped when its declared length
// fits `body_limit` and the client does not wait for 100-continue, and left
// unread (closing) otherwise; the body of a request refused with 401 is
// always left unread. The connection closes after the response when
// the client asked for that.
Route route(const RequestHead& request, const auth::Credentials& credentials);

// Ways reading the body can fail while the client is still there.
enum class BodyFailure {
  too_large,  // more than `body_limit` bytes (chunked, or beyond the declared length)
  malformed,  // bad chunk framing and the like
};

// Adjusts `r` after reading its body failed: a body meant for the endpoint
// that turned out too large is answered 413, a malformed body 400 with no
// body (a skipped body that is too large keeps the route's answer); the
// endpoint is not called and the connection closes lingering.
void body_failed(Route& r, BodyFailure failure);

// The answer to a request head that could not be parsed: 431 when the head
// exceeded its size limit, 400 otherwise; closing, lingering.
Route malformed_head(bool too_large);

// True for application/json and any application/<x>+json, with or without
// parameters (type and subtype compared case-insensitively), e.g.
// "application/json; charset=utf-8" or "application/vnd.example+json".
bool is_json_content_type(std::string_view value) noexcept;

// Plain-text bodies of the answers the HTTP layer gives on its own.
inline constexpr std::string_view unsupported_media_type_body =
    "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view payload_too_large_body =
    "Failed to buffer the request body: length limit exceeded";

// The largest request body accepted on POST /mcp.
inline constexpr std::size_t body_limit = 2 * 1024 * 1024;

}  // namespace http
