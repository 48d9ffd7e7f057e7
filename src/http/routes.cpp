#include "http/routes.hpp"

#include "text/ascii.hpp"

namespace http {
namespace {

bool is_token_char(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when Transfer-Encoding names a coding other than chunked (gzip,
// deflate, anything unknown): the body cannot be decoded, so the request is
// answered 501 without running. Codings are listed with commas, possibly over
// several header lines, each perhaps with parameters after ';'.
bool has_unsupported_coding(std::span<const std::string_view> fields) {
  for (std::string_view list : fields) {
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      std::string_view coding = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      coding = trim_blanks(coding.substr(0, coding.find(';')));
      if (coding.empty()) continue;  // empty list elements are allowed
      if (!text::iequals(coding, "chunked")) return true;
    }
  }
  return false;
}

// The path routed on: the target without its query, and for the absolute
// form ("http://host/path") the part from the first slash after the host.
std::string_view route_path(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path.starts_with("http://") || path.starts_with("https://")) {
    const auto slash = path.find('/', path.find("//") + 2);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  return path;
}

void answer(Route& r, int status) { r.head.status = status; }

void answer_text(Route& r, int status, std::string_view body) {
  r.head.status = status;
  r.head.content_type = text_plain;
  r.body = body;
}

// The status, head and body that `request` gets on `path`.
void answer_path(Route& r, const RequestHead& request, std::string_view path,
                 const auth::Credentials& credentials) {
  const std::string_view method = request.method;
  if (path == "/health") {
    if (method == "GET" || method == "HEAD") {
      answer_text(r, 200, "ok");
    } else {
      answer(r, 405);
      r.head.allow = "GET,HEAD";
    }
  } else if (path == "/mcp") {
    if (!auth::require_basic_auth(credentials, request.authorization)) {
      answer(r, 401);
      r.head.www_authenticate = auth::challenge;
    } else if (method != "POST") {
      answer(r, 405);
      r.head.allow = "POST";
    } else if (!request.content_type || !is_json_content_type(*request.content_type)) {
      answer_text(r, 415, unsupported_media_type_body);
    } else if (request.content_length && *request.content_length > body_limit) {
      answer_text(r, 413, payload_too_large_body);
    } else {
      r.call_endpoint = true;
    }
  } else {
    answer(r, 404);
  }
}

// What becomes of a body that follows the head.
BodyStep body_step(const Route& r, const RequestHead& request, bool unsupported_coding) {
  const bool expects_continue =
      request.version >= 11 && text::iequals(request.expect, "100-continue");
  // nothing could make sense of a body in an unknown coding
  if (unsupported_coding) return BodyStep::leave;
  // a client without credentials gets its 401 as soon as the head is read,
  // and nothing it sends after it is read or kept
  if (r.head.status == 401) return BodyStep::leave;
  if (r.call_endpoint) return BodyStep::read;
  // a client waiting for 100-continue is never asked for a body that is not
  // wanted, and a long one is not worth reading to keep the connection
  if (expects_continue || (request.content_length && *request.content_length > body_limit)) {
    return BodyStep::leave;
  }
  return BodyStep::skip;
}

}  // namespace

Route route(const RequestHead& request, const auth::Credentials& credentials) {
  Route r;
  r.head.close = !request.keep_alive;
  // said to HTTP/1.0 clients whose connection stays open; "close" wins over it
  r.head.keep_alive = request.version == 10;

  const bool unsupported_coding = has_unsupported_coding(request.transfer_encoding);
  if (unsupported_coding) {
    answer(r, 501);
    r.head.close = true;
  } else {
    answer_path(r, request, route_path(request.target), credentials);
  }

  // HEAD is told the length of the body it does not get
  r.head.content_length = r.body.size();
  if (request.method == "HEAD") r.body = {};

  if (!request.body_follows) {
    r.body_step = BodyStep::none;
    return r;
  }
  r.body_step = body_step(r, request, unsupported_coding);
  if (r.body_step == BodyStep::read) {
    r.send_continue = request.version >= 11 && text::iequals(request.expect, "100-continue");
  }
  if (r.body_step == BodyStep::leave) {
    r.head.close = true;
    r.linger = true;
  }
  return r;
}

void body_failed(Route& r, BodyFailure failure) {
  if (failure == BodyFailure::malformed) {
    r.head = ResponseHead{};
    answer(r, 400);
    r.body = {};
  } else if (r.call_endpoint) {
    r.head = ResponseHead{};
    answer_text(r, 413, payload_too_large_body);
    r.head.content_length = r.body.size();
  }
  r.call_endpoint = false;
  r.head.close = true;
  r.linger = true;
}

Route malformed_head(bool too_large) {
  Route r;
  r.head.status = too_large ? 431 : 400;
  r.head.close = true;
  r.linger = true;
  return r;
}

bool is_json_content_type(std::string_view v) noexcept {
  std::size_t i = 0;
  const auto token = [&] {
    const std::size_t start = i;
    while (i < v.size() && is_token_char(v[i])) ++i;
    return v.substr(start, i - start);
  };
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  const std::string_view type = token();
  if (type.empty() || i >= v.size() || v[i] != '/') return false;
  ++i;
  const std::string_view subtype = token();
  if (subtype.empty()) return false;
  // only parameters may follow
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  if (i < v.size() && v[i] != ';') return false;
  if (!text::iequals(type, "application")) return false;
  if (text::iequals(subtype, "json")) return true;
  return subtype.size() >= 5 && text::iequals(subtype.substr(subtype.size() - 5), "+json");
}

}  // namespace http
