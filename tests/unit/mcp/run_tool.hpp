#pragma once

// One tools/call carried out to its end, as the HTTP layer would: planned,
// its database work run and waited for, its output shaped. The wait blocks
// the test's thread, which the server never does.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "mcp/runner.hpp"
#include "mcp/tool_list.hpp"

namespace support {

inline Result<json::Value> run_tool(const mcp::AppState& state, std::string_view name,
                                    const json::Value& arguments) {
  auto plan = mcp::call_tool(state, name, arguments);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (auto* answer = std::get_if<mcp::Answer>(&*plan)) return std::move(answer->output);
  // shared with the completion, which may outlive a wait that gave up
  auto pending = std::make_shared<mcp::Pending>(
      mcp::Pending{json::Value(), std::move(std::get<mcp::Work>(*plan)), {}});
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  mcp::run(state.database, *pending, [pending, done] { done->set_value(); });
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    return fail("test: no answer from " + std::string(name));
  // the reply as it is sent, read back: the tool result's structured content
  const std::string text = mcp::complete(state, std::move(*pending)).text();
  json::ParseOptions options;
  options.max_depth = 1024;
  auto reply = json::parse(text, options);
  if (!reply) return fail("test: reply is not JSON: " + text);
  const json::Value* result = reply->find("result");
  const json::Value* content = result ? result->find("structuredContent") : nullptr;
  if (content == nullptr) return fail("test: reply without a tool result: " + text);
  if (*result->find("isError") == json::Value(true)) {
    const json::Value* message = content->find("error");
    return fail(message && message->if_string() ? *message->if_string() : text);
  }
  return *content;
}

}  // namespace support
