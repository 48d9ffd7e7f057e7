#include "http/response.hpp"

#include <ctime>

#include "text/number.hpp"

namespace http {
namespace {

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

}  // namespace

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

void write_head(std::string& out, const ResponseHead& head) {
  out += "HTTP/1.1 ";
  text::append_number(out, head.status);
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
  text::append_number(out, head.content_length);
  out += "\r\n";
  if (head.close)
    out += "connection: close\r\n";
  else if (head.keep_alive)
    out += "connection: keep-alive\r\n";
  out += "date: ";
  out += http_date();
  out += "\r\n\r\n";
}

void write_response(std::string& out, const ResponseHead& head, std::string_view body) {
  write_head(out, head);
  out += body;
}

}  // namespace http
