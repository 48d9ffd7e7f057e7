/*
 * Feeds hand-built request heads to the routing functions and compares each decision with a line
 * of text. describe() flattens a route into that line, and check() runs a table of cases through
 * http::route with one fixed set of credentials. The body_failed test goes one step further: it
 * routes a request first and then applies a failure to the finished route. No body bytes exist
 * here; the declared length, the transfer codings and body_follows tell the router what is to
 * come. Lines are compared whole, so changing a word or the order in describe() means changing the
 * tables too.
 */
#include "http/routes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using http::BodyStep;
using http::RequestHead;

// The one login that check() and the body_failed test route with. good_auth matches it, while
// wrong_auth has the right user and another password.
const auth::Credentials credentials{"user", "secret", false};
constexpr std::string_view good_auth = "Basic dXNlcjpzZWNyZXQ=";   // user:secret
constexpr std::string_view wrong_auth = "Basic dXNlcjp3cm9uZw==";  // user:wrong
constexpr std::string_view json = "application/json";
// Taken from the header rather than written as a number, so the cases at limit and limit + 1 stay
// on the edge if the bound changes.
constexpr std::uint64_t limit = http::body_limit;

// Each array element is the value of one Transfer-Encoding field, and a single value may itself
// hold a comma-separated list.
const std::string_view gzip[] = {"gzip"};
const std::string_view chunked[] = {"chunked"};
const std::string_view chunked_upper[] = {"CHUNKED"};
// Splitting at the commas gives an empty element, "chunked ; q=1" and another empty element. The
// empty ones and the parameter do not count, so this is still plain chunked.
const std::string_view chunked_with_blanks[] = {" , chunked ; q=1 ,"};
// Two codings in one field. The final chunked does not rescue the request, because gzip before it
// is not supported.
const std::string_view gzip_then_chunked[] = {"gzip, chunked"};
// Here the first field alone would be accepted, so the case using it fails if only the first field
// is looked at.
const std::string_view chunked_then_identity_field[] = {"chunked", "identity"};

// The route in one line, naming only what differs from a plain keep-alive
// answer with nothing to read, so the tables show each decision.
std::string describe(const http::Route& r) {
  // The parts follow in a fixed order: status, head fields, length, body, body step, then the
  // flags. A refused upload without credentials, for example, reads "401 challenge len=0 leave
  // close linger".
  std::string s = std::to_string(r.head.status);
  if (!r.head.content_type.empty()) s += " type=" + std::string(r.head.content_type);
  // The expected challenge is shortened to one word. A different non-empty value prints as
  // "www-authenticate=?", so it cannot pass for the right one.
  if (r.head.www_authenticate == auth::challenge)
    s += " challenge";
  else if (!r.head.www_authenticate.empty())
    s += " www-authenticate=?";
  if (!r.head.allow.empty()) s += " allow=" + std::string(r.head.allow);
  // The length is printed even when it is 0 and apart from the body, because the two may differ: a
  // HEAD answer shows "len=2" with no "body=ok" after it.
  s += " len=" + std::to_string(r.head.content_length);
  if (!r.body.empty()) s += " body=" + std::string(r.body);
  // There is no default branch, so a new BodyStep value would add nothing to the line and look
  // like none until it gets a case here.
  switch (r.body_step) {
    case BodyStep::none: break;
    case BodyStep::read: s += " read"; break;
    case BodyStep::skip: s += " skip"; break;
    case BodyStep::leave: s += " leave"; break;
  }
  if (r.send_continue) s += " continue";
  if (r.call_endpoint) s += " endpoint";
  // as written on the wire: "close" wins over "keep-alive"
  if (r.head.close)
    s += " close";
  else if (r.head.keep_alive)
    s += " keep-alive";
  if (r.linger) s += " linger";
  return s;
}

struct Case {
  std::string_view name;
  // Tables name only the fields that matter to a case; the others keep the defaults of
  // RequestHead. Designated initializers must follow the order in which the fields are declared.
  RequestHead request;
  // The complete describe() line, so an unexpected flag such as " linger" fails the case just as a
  // missing one does.
  std::string_view expected;
};

void check(std::span<const Case> cases) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(describe(http::route(tc.request, credentials)), tc.expected);
  }
}

TEST(route, paths_and_methods) {
  const Case cases[] = {
      {"health_get",
       {.method = "GET", .target = "/health"},
       "200 type=text/plain; charset=utf-8 len=2 body=ok"},
      {"health_head_keeps_the_length",
       {.method = "HEAD", .target = "/health"},
       "200 type=text/plain; charset=utf-8 len=2"},
      {"health_with_query",
       {.method = "GET", .target = "/health?verbose=1"},
       "200 type=text/plain; charset=utf-8 len=2 body=ok"},
      {"health_absolute_form",
       {.method = "GET", .target = "http://localhost:8080/health"},
       "200 type=text/plain; charset=utf-8 len=2 body=ok"},
      {"health_absolute_https",
       {.method = "GET", .target = "https://h/health?x"},
       "200 type=text/plain; charset=utf-8 len=2 body=ok"},
      {"absolute_form_without_path",
       {.method = "GET", .target = "http://localhost:8080"},
       "404 len=0"},
      {"health_post", {.method = "POST", .target = "/health"}, "405 allow=GET,HEAD len=0"},
      {"health_delete", {.method = "DELETE", .target = "/health"}, "405 allow=GET,HEAD len=0"},
      {"methods_are_case_sensitive",
       {.method = "get", .target = "/health"},
       "405 allow=GET,HEAD len=0"},
      {"health_trailing_slash", {.method = "GET", .target = "/health/"}, "404 len=0"},
      {"root", {.method = "GET", .target = "/"}, "404 len=0"},
      {"unknown", {.method = "POST", .target = "/nope"}, "404 len=0"},
      {"paths_are_case_sensitive", {.method = "POST", .target = "/MCP"}, "404 len=0"},
      {"asterisk", {.method = "OPTIONS", .target = "*"}, "404 len=0"},
  };
  check(cases);
}

// The guards on /mcp run in the order credentials, method, content type, declared length, and the
// first that fails decides the answer. Most ordering cases break two guards at once: a text/plain
// request declaring limit + 1 bytes gets 415, not 413. Swapping guards would change these answers,
// and could tell a client without credentials more than 401. The limit is inclusive, so exactly
// limit bytes are still read for the endpoint. Refusals here show no body step because
// body_follows is left unset.
TEST(route, mcp_guard_order) {
  const Case cases[] = {
      {"no_authorization",
       {.method = "POST", .target = "/mcp", .content_type = json},
       "401 challenge len=0"},
      {"wrong_password",
       {.method = "POST", .target = "/mcp", .authorization = wrong_auth, .content_type = json},
       "401 challenge len=0"},
      {"empty_authorization",
       {.method = "POST", .target = "/mcp", .authorization = "", .content_type = json},
       "401 challenge len=0"},
      {"auth_before_method", {.method = "GET", .target = "/mcp"}, "401 challenge len=0"},
      {"auth_before_content_type",
       {.method = "POST", .target = "/mcp", .content_type = "text/plain"},
       "401 challenge len=0"},
      {"auth_before_length",
       {.method = "POST", .target = "/mcp", .content_type = json, .content_length = limit + 1},
       "401 challenge len=0"},
      {"get_with_auth",
       {.method = "GET", .target = "/mcp", .authorization = good_auth},
       "405 allow=POST len=0"},
      {"head_with_auth",
       {.method = "HEAD", .target = "/mcp", .authorization = good_auth},
       "405 allow=POST len=0"},
      {"method_before_content_type",
       {.method = "PUT",
        .target = "/mcp",
        .authorization = good_auth,
        .content_type = "text/plain"},
       "405 allow=POST len=0"},
      {"no_content_type",
       {.method = "POST", .target = "/mcp", .authorization = good_auth},
       "415 type=text/plain; charset=utf-8 len=54 "
       "body=Expected request with `Content-Type: application/json`"},
      {"text_content_type",
       {.method = "POST",
        .target = "/mcp",
        .authorization = good_auth,
        .content_type = "text/plain"},
       "415 type=text/plain; charset=utf-8 len=54 "
       "body=Expected request with `Content-Type: application/json`"},
      {"empty_content_type",
       {.method = "POST", .target = "/mcp", .authorization = good_auth, .content_type = ""},
       "415 type=text/plain; charset=utf-8 len=54 "
       "body=Expected request with `Content-Type: application/json`"},
      {"content_type_before_length",
       {.method = "POST",
        .target = "/mcp",
        .authorization = good_auth,
        .content_type = "text/plain",
        .content_length = limit + 1},
       "415 type=text/plain; charset=utf-8 len=54 "
       "body=Expected request with `Content-Type: application/json`"},
      {"declared_length_over_limit",
       {.method = "POST",
        .target = "/mcp",
        .authorization = good_auth,
        .content_type = json,
        .content_length = limit + 1},
       "413 type=text/plain; charset=utf-8 len=56 "
       "body=Failed to buffer the request body: length limit exceeded"},
      {"declared_length_at_limit",
       {.method = "POST",
        .target = "/mcp",
        .authorization = good_auth,
        .content_type = json,
        .content_length = limit,
        .body_follows = true},
       "200 len=0 read endpoint"},
      {"suffixed_json_with_query",
       {.method = "POST",
        .target = "/mcp?session=1",
        .authorization = good_auth,
        .content_type = "application/vnd.example+json; charset=utf-8",
        .content_length = 2,
        .body_follows = true},
       "200 len=0 read endpoint"},
      {"empty_body_still_reaches_the_endpoint",
       {.method = "POST",
        .target = "/mcp",
        .authorization = good_auth,
        .content_type = json,
        .content_length = 0},
       "200 len=0 endpoint"},
  };
  check(cases);
}

// A coding other than chunked gives 501 before the path or the credentials are looked at, so even
// an unknown path or a request without credentials gets that answer. The connection closes in each
// of these cases, and if a body follows it is left unread, since its end cannot be found without
// understanding the coding. With chunked alone, routing goes on as usual: the endpoint reads the
// body and /health skips it.
TEST(route, transfer_codings) {
  const Case cases[] = {
      {"gzip_without_body",
       {.method = "GET", .target = "/health", .transfer_encoding = gzip},
       "501 len=0 close"},
      {"gzip_body_is_left_unread",
       {.method = "POST",
        .target = "/mcp",
        .authorization = good_auth,
        .content_type = json,
        .transfer_encoding = gzip,
        .body_follows = true},
       "501 len=0 leave close linger"},
      {"checked_before_auth",
       {.method = "POST", .target = "/mcp", .transfer_encoding = gzip, .body_follows = true},
       "501 len=0 leave close linger"},
      {"checked_before_the_path",
       {.method = "GET",
        .target = "/nope",
        .transfer_encoding = gzip_then_chunked,
        .body_follows = true},
       "501 len=0 leave close linger"},
      {"unsupported_in_a_second_field",
       {.method = "GET",
        .target = "/health",
        .transfer_encoding = chunked_then_identity_field,
        .body_follows = true},
       "501 len=0 leave close linger"},
      {"not_left_unread_even_when_waiting_for_continue",
       {.method = "GET",
        .target = "/health",
        .transfer_encoding = gzip,
        .expect = "100-continue",
        .body_follows = true},
       "501 len=0 leave close linger"},
      {"chunked",
       {.method = "POST",
        .target = "/mcp",
        .authorization = good_auth,
        .content_type = json,
        .transfer_encoding = chunked,
        .body_follows = true},
       "200 len=0 read endpoint"},
      {"chunked_any_case",
       {.method = "GET",
        .target = "/health",
        .transfer_encoding = chunked_upper,
        .body_follows = true},
       "200 type=text/plain; charset=utf-8 len=2 body=ok skip"},
      {"empty_elements_and_parameters",
       {.method = "GET",
        .target = "/health",
        .transfer_encoding = chunked_with_blanks,
        .body_follows = true},
       "200 type=text/plain; charset=utf-8 len=2 body=ok skip"},
  };
  check(cases);
}

// A body is read if the endpoint wants it, and otherwise skipped or left. Skipping keeps the
// connection usable and is done up to limit bytes; a body over the limit, or one sent without
// credentials to /mcp, is left, which forces close and linger. A chunked body has no declared
// length to judge, so it starts out as skipped. "100 Continue" is sent only when the endpoint will
// read a body and the client speaks HTTP/1.1.
TEST(route, bodies_and_continue) {
  // An HTTP/1.1 client waiting for "100 Continue" may or may not send a body that is refused, so
  // what comes next on the connection is uncertain: the 415 case leaves the body and closes,
  // although 10 bytes could be skipped. An HTTP/1.0 client gets no interim answer and its
  // expectation is ignored, so the same 10 bytes are skipped and the connection is kept.
  const Case cases[] = {
      {"continue_before_the_endpoint_body",
       {.method = "POST",
        .target = "/mcp",
        .authorization = good_auth,
        .content_type = json,
        .content_length = 10,
        .expect = "100-continue",
        .body_follows = true},
       "200 len=0 read continue endpoint"},
      {"continue_any_case",
       {.method = "POST",
        .target = "/mcp",
        .authorization = good_auth,
        .content_type = json,
        .content_length = 10,
        .expect = "100-Continue",
        .body_follows = true},
       "200 len=0 read continue endpoint"},
      {"no_continue_for_http_1_0",
       {.method = "POST",
        .target = "/mcp",
        .version = 10,
        .keep_alive = false,
        .authorization = good_auth,
        .content_type = json,
        .content_length = 10,
        .expect = "100-continue",
        .body_follows = true},
       "200 len=0 read endpoint close"},
      {"no_continue_without_a_body",
       {.method = "POST",
        .target = "/mcp",
        .authorization = good_auth,
        .content_type = json,
        .content_length = 0,
        .expect = "100-continue"},
       "200 len=0 endpoint"},
      {"other_expectation",
       {.method = "POST",
        .target = "/mcp",
        .authorization = good_auth,
        .content_type = json,
        .content_length = 10,
        .expect = "200-ok",
        .body_follows = true},
       "200 len=0 read endpoint"},
      {"unwanted_body_is_skipped",
       {.method = "POST", .target = "/nope", .content_length = 10, .body_follows = true},
       "404 len=0 skip"},
      {"unwanted_chunked_body_is_skipped",
       {.method = "POST", .target = "/nope", .transfer_encoding = chunked, .body_follows = true},
       "404 len=0 skip"},
      // no body byte is read for a client without credentials
      {"unauthenticated_body_is_left",
       {.method = "POST",
        .target = "/mcp",
        .content_type = json,
        .content_length = 10,
        .body_follows = true},
       "401 challenge len=0 leave close linger"},
      {"unauthenticated_chunked_body_is_left",
       {.method = "POST", .target = "/mcp", .transfer_encoding = chunked, .body_follows = true},
       "401 challenge len=0 leave close linger"},
      {"unauthenticated_body_of_any_method_is_left",
       {.method = "PUT", .target = "/mcp", .content_length = 2, .body_follows = true},
       "401 challenge len=0 leave close linger"},
      {"unwanted_body_at_limit_is_skipped",
       {.method = "PUT", .target = "/health", .content_length = limit, .body_follows = true},
       "405 allow=GET,HEAD len=0 skip"},
      {"unwanted_long_body_is_left",
       {.method = "PUT", .target = "/health", .content_length = limit + 1, .body_follows = true},
       "405 allow=GET,HEAD len=0 leave close linger"},
      {"too_large_for_the_endpoint_is_left",
       {.method = "POST",
        .target = "/mcp",
        .authorization = good_auth,
        .content_type = json,
        .content_length = limit + 1,
        .body_follows = true},
       "413 type=text/plain; charset=utf-8 len=56 "
       "body=Failed to buffer the request body: length limit exceeded leave close linger"},
      {"never_asks_for_an_unwanted_body",
       {.method = "POST",
        .target = "/mcp",
        .authorization = good_auth,
        .content_type = "text/plain",
        .content_length = 10,
        .expect = "100-continue",
        .body_follows = true},
       "415 type=text/plain; charset=utf-8 len=54 "
       "body=Expected request with `Content-Type: application/json` leave close linger"},
      {"http_1_0_may_send_an_unwanted_body_after_expect",
       {.method = "POST",
        .target = "/nope",
        .version = 10,
        .keep_alive = true,
        .content_length = 10,
        .expect = "100-continue",
        .body_follows = true},
       "404 len=0 skip keep-alive"},
  };
  check(cases);
}

// HTTP/1.1 connections persist by default, so a kept one shows nothing, while an HTTP/1.0 client
// must be told "keep-alive" explicitly, on errors as well. The last case asks to be kept alive but
// declares limit + 1 bytes: the unread body would be taken for the next request, so close
// overrides the wish.
TEST(route, connection) {
  const Case cases[] = {
      {"http_1_1_stays_open",
       {.method = "GET", .target = "/health"},
       "200 type=text/plain; charset=utf-8 len=2 body=ok"},
      {"http_1_1_asked_to_close",
       {.method = "GET", .target = "/health", .keep_alive = false},
       "200 type=text/plain; charset=utf-8 len=2 body=ok close"},
      {"http_1_0_closes",
       {.method = "GET", .target = "/health", .version = 10, .keep_alive = false},
       "200 type=text/plain; charset=utf-8 len=2 body=ok close"},
      {"http_1_0_kept_alive_is_told_so",
       {.method = "GET", .target = "/health", .version = 10, .keep_alive = true},
       "200 type=text/plain; charset=utf-8 len=2 body=ok keep-alive"},
      {"http_1_0_error_kept_alive",
       {.method = "GET", .target = "/x", .version = 10, .keep_alive = true},
       "404 len=0 keep-alive"},
      {"http_1_0_left_body_closes",
       {.method = "GET",
        .target = "/x",
        .version = 10,
        .keep_alive = true,
        .content_length = limit + 1,
        .body_follows = true},
       "404 len=0 leave close linger"},
  };
  check(cases);
}

// A chunked body shows its size or a framing error only while it is being read, after the route
// has been chosen. These cases check how that earlier choice is corrected.
TEST(body_failed, answers) {
  // Routed on its own this gives "200 len=0 read endpoint". After a failure the word "endpoint"
  // must be gone, since a partial body must not reach it.
  const RequestHead endpoint{.method = "POST",
                             .target = "/mcp",
                             .authorization = good_auth,
                             .content_type = json,
                             .transfer_encoding = chunked,
                             .body_follows = true};
  const RequestHead health{
      .method = "GET", .target = "/health", .transfer_encoding = chunked, .body_follows = true};
  // With HEAD the answer that survives an oversized skipped body must still announce 2 bytes and
  // carry none.
  const RequestHead health_head{
      .method = "HEAD", .target = "/health", .transfer_encoding = chunked, .body_follows = true};
  // The HTTP/1.0 keep-alive request starts as "404 len=0 skip keep-alive", so its cases show that
  // a failure replaces keep-alive with close.
  const RequestHead missing{.method = "POST",
                            .target = "/x",
                            .version = 10,
                            .keep_alive = true,
                            .transfer_encoding = chunked,
                            .body_follows = true};
  struct FailureCase {
    std::string_view name;
    // A reference, so the heads above must be named objects that outlive the table.
    const RequestHead& request;
    http::BodyFailure failure;
    std::string_view expected;
  };
  // Too large matters to the answer only if the body was wanted: the endpoint's 200 becomes 413,
  // while a skipped body leaves the 200 or 404 as it was. Malformed framing turns each of these
  // answers into 400 and drops its content type and body. Either way the connection closes with
  // linger, because the start of a next request can no longer be found. The body step keeps its
  // old value, so "read" or "skip" still appears.
  const FailureCase cases[] = {
      {"endpoint_body_too_large", endpoint, http::BodyFailure::too_large,
       "413 type=text/plain; charset=utf-8 len=56 "
       "body=Failed to buffer the request body: length limit exceeded read close linger"},
      {"skipped_body_too_large_keeps_the_answer", health, http::BodyFailure::too_large,
       "200 type=text/plain; charset=utf-8 len=2 body=ok skip close linger"},
      {"head_keeps_its_length", health_head, http::BodyFailure::too_large,
       "200 type=text/plain; charset=utf-8 len=2 skip close linger"},
      {"http_1_0_too_large", missing, http::BodyFailure::too_large, "404 len=0 skip close linger"},
      {"endpoint_body_malformed", endpoint, http::BodyFailure::malformed,
       "400 len=0 read close linger"},
      {"skipped_body_malformed", health, http::BodyFailure::malformed,
       "400 len=0 skip close linger"},
      {"http_1_0_malformed", missing, http::BodyFailure::malformed, "400 len=0 skip close linger"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    http::Route r = http::route(tc.request, credentials);
    // Changes the route in place, so it has to come after route() and before describe().
    http::body_failed(r, tc.failure);
    EXPECT_EQ(describe(r), tc.expected);
  }
}

// There is no usable request here, hence no path, method or body step to report. The flag chooses
// between 431 and 400, and both close the connection, since the end of a broken head is not known.
TEST(malformed_head, answers) {
  EXPECT_EQ(describe(http::malformed_head(true)), "431 len=0 close linger");
  EXPECT_EQ(describe(http::malformed_head(false)), "400 len=0 close linger");
}

// Accepts the type "application" with the subtype "json" or one ending in "+json", in any letter
// case. Whatever follows a semicolon is ignored, and blanks before it are allowed.
TEST(json_content_type, matches) {
  struct TypeCase {
    std::string_view value;
    bool json;
  };
  // The refused values sit close to the accepted ones. "application/xml+json+xml" has the suffix
  // in the middle, not at the end; "application/json garbage" has text after the blank without a
  // semicolon; "application /json" has a blank inside the type; and "text/json" has the right
  // subtype under the wrong type.
  const TypeCase cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=UTF-8", true},
      {"application/json ; q=1", true},
      {"APPLICATION/JSON", true},
      {"Application/Json", true},
      {"application/vnd.example+json", true},
      {"application/ld+json; profile=x", true},
      {"application/VND.API+JSON", true},
      {"text/json", false},
      {"text/plain", false},
      {"application/jsonp", false},
      {"application/json-seq", false},
      {"application/xml+json+xml", false},
      {"application/+json", true},  // an empty name before the suffix is still a +json subtype
      {"application/", false},
      {"application", false},
      {"/json", false},
      {"", false},
      {"application/json garbage", false},
      {"application /json", false},
      {"json", false},
      {"multipart/form-data; boundary=x", false},
  };
  for (const auto& tc : cases) {
    // The value doubles as the case name, so the case for the empty value shows an empty trace
    // line.
    SCOPED_TRACE(tc.value);
    EXPECT_EQ(http::is_json_content_type(tc.value), tc.json);
  }
}

}  // namespace
