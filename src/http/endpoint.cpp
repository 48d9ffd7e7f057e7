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

EndpointReply reply_to(mcp::Replied&& replied) {
  return std::visit(overloaded{
                        [](mcp::Accepted) {
                          return EndpointReply{202, {}, {}};
                        },
                        [](mcp::Reply&& r) {
                          return EndpointReply{200, json_type, std::move(r)};
                        },
                        [](mcp::DecodeFailure&& f) { return decode_failed(std::move(f)); },
                    },
                    std::move(replied));
}

}  // namespace http
