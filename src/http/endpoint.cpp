#include "http/endpoint.hpp"

#include <utility>

#include "http/response.hpp"
#include "mcp/handler.hpp"

namespace http {

namespace {

constexpr std::string_view json_type = "application/json";

EndpointReply decode_failed(mcp::DecodeFailure&& failure) {
  const int status = failure.kind == mcp::DecodeFailure::Kind::NotJson ? 400 : 422;
  return EndpointReply{status, text_plain, std::move(failure.message)};
}

}  // namespace

EndpointReply json_reply(std::string body) {
  return EndpointReply{200, json_type, std::move(body)};
}

EndpointStep answer_endpoint(const mcp::AppState& state, std::string_view body,
                             const logging::Span& span) {
  logging::SpanScope scope(span);
  auto request = mcp::decode_request(body);
  if (!request) return decode_failed(std::move(request.error()));
  return std::visit(
      overloaded{
          [](mcp::Accepted) {
            return EndpointStep(EndpointReply{202, {}, {}});
          },
          [](mcp::Response&& r) { return EndpointStep(json_reply(std::move(r.body))); },
          [](mcp::Pending&& p) { return EndpointStep(std::move(p)); },
      },
      mcp::handler(state, std::move(*request)));
}

}  // namespace http
