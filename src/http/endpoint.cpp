#include "http/endpoint.hpp"

#include <utility>

#include "http/response.hpp"

namespace http {

namespace {

constexpr std::string_view json_type = "application/json";

EndpointReply decode_failed(mcp::DecodeFailure&& failure) {
  const int status = failure.kind == mcp::DecodeFailure::Kind::NotJson ? 400 : 422;
  return EndpointReply{status, text_plain, mcp::Reply(std::move(failure.message))};
}

}  // namespace

EndpointReply json_reply(mcp::Reply body) { return EndpointReply{200, json_type, std::move(body)}; }

mcp::Outcome answer_endpoint(const mcp::AppState& state, std::string_view body,
                             const logging::Span& span) {
  logging::SpanScope scope(span);
  return mcp::answer(state, body);
}

EndpointReply reply_to(mcp::Answered&& answered) {
  return std::visit(overloaded{
                        [](mcp::Accepted) {
                          return EndpointReply{202, {}, {}};
                        },
                        [](mcp::Response&& r) { return json_reply(mcp::Reply(std::move(r.body))); },
                        [](mcp::DecodeFailure&& f) { return decode_failed(std::move(f)); },
                    },
                    std::move(answered));
}

}  // namespace http
