#include "http/response.hpp"

#include <charconv>
#include <ctime>

namespace http {
namespace {

bool is_token_char(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT", formatted once a second per thread.
std::string_view http_date() {
  thread_local std::time_t cached_at = -1;
  thread_local char text[40];
  thread_local std::size_t len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    // the process never changes its locale, so %a and %b are the English names
    len = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_at = now;
  }
  return {text, len};
}

void append_number(std::string& out, std::size_t n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

}  // namespace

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
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  return subtype.size() >= 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

std::string_view reason_phrase(int status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

void write_response(std::string& out, const ResponseHead& head, std::string_view body) {
  out += "HTTP/1.1 ";
  append_number(out, static_cast<std::size_t>(head.status));
  out += ' ';
  out += reason_phrase(head.status);
  out += "\r\n";
  if (!head.content_type.empty()) {
    out += "content-type: ";
    out += head.content_type;
    out += "\r\n";
  }
  if (!head.www_authenticate.empty()) {
    out += "www-authenticate: ";
    out += head.www_authenticate;
    out += "\r\n";
  }
  if (!head.allow.empty()) {
    out += "allow: ";
    out += head.allow;
    out += "\r\n";
  }
  out += "content-length: ";
  append_number(out, head.content_length);
  out += "\r\n";
  if (head.close) out += "connection: close\r\n";
  else if (head.keep_alive) out += "connection: keep-alive\r\n";
  out += "date: ";
  out += http_date();
  out += "\r\n\r\n";
  out += body;
}

}  // namespace http
