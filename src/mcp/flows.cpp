#include "mcp/flows.hpp"

namespace mcp {

void select(const AppState&, const json::Value&, ToolDone done) { done(fail("not available yet")); }
void insert(const AppState&, const json::Value&, ToolDone done) { done(fail("not available yet")); }
void update(const AppState&, const json::Value&, ToolDone done) { done(fail("not available yet")); }
void delete_(const AppState&, const json::Value&, ToolDone done) { done(fail("not available yet")); }
void transaction(const AppState&, const json::Value&, ToolDone done) {
  done(fail("not available yet"));
}

}  // namespace mcp
