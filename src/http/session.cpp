#include "http/session.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <fmt/core.h>
#include <boost/asio/error.hpp>

namespace http::session {

namespace {

constexpr std::string_view trace_target = "quarrow::http";

std::string_view version_text(unsigned version) {
  switch (version) {
    case 10: return "HTTP/1.0";
    case 11: return "HTTP/1.1";
    default: return "HTTP/?";
  }
}

bool is_parse_error(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

bool connection_gone(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == asio::error::broken_pipe ||
         ec == asio::error::bad_descriptor;
}

}  // namespace

ReadFailure classify(const error_code& ec) {
  if (ec == bhttp::error::body_limit) return ReadFailure::too_large;
  if (is_parse_error(ec) && !connection_gone(ec)) return ReadFailure::malformed;
  return ReadFailure::gone;
}

Peer peek_socket(int fd) noexcept {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Peer::sent;
  if (n == 0) return Peer::gone;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Peer::quiet;
  return Peer::gone;
}

RequestHead request_head(const RequestParser& parser, std::vector<std::string_view>& codings) {
  const auto& req = parser.get();
  RequestHead h;
  h.method = req.method_string();
  h.target = req.target();
  h.version = req.version();
  h.keep_alive = req.keep_alive();
  if (auto it = req.find(bhttp::field::authorization); it != req.end())
    h.authorization = it->value();
  if (auto it = req.find(bhttp::field::content_type); it != req.end()) h.content_type = it->value();
  if (auto len = parser.content_length()) h.content_length = *len;
  codings.clear();
  const auto [first, last] = req.equal_range(bhttp::field::transfer_encoding);
  for (auto field = first; field != last; ++field) codings.push_back(field->value());
  h.transfer_encoding = codings;
  h.expect = req[bhttp::field::expect];
  h.body_follows = !parser.is_done();
  return h;
}

RequestSpan::RequestSpan(const RequestParser& parser, std::string_view client)
    : fields{{"method", parser.get().method_string()},
             {"uri", parser.get().target(), logging::Form::uri},
             {"version", version_text(parser.get().version())},
             {"client", client}},
      span{"request", std::span<const logging::Field>(fields, client.empty() ? 3 : 4)} {}

void log_started(const logging::Span& span) {
  if (logging::enabled(logging::Level::Debug, trace_target))
    logging::event(logging::Level::Debug, trace_target, "started processing request", {}, &span);
}

void log_finished(const logging::Span& span, int status,
                  std::chrono::steady_clock::time_point start) {
  if (status < 500 && !logging::enabled(logging::Level::Debug, trace_target)) return;
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  const std::string latency_text = fmt::format("{} ms", latency);
  const std::string status_text = std::to_string(status);
  logging::event(logging::Level::Debug, trace_target, "finished processing request",
                 {{"latency", latency_text}, {"status", status_text}}, &span);
  if (status >= 500) {
    const std::string classification = "Status code: " + status_text;
    logging::event(logging::Level::Error, trace_target, "response failed",
                   {{"classification", classification}, {"latency", latency_text}}, &span);
  }
}

void answered(Route& r, const EndpointReply& reply) {
  r.head.status = reply.status;
  r.head.content_type = reply.content_type;
  r.head.content_length = reply.body.size();
  r.body = {};  // sent from reply.body's pieces
}

}  // namespace http::session
