#pragma once

// The HTTP server: GET/HEAD /health, POST /mcp behind Basic auth, 404 and
// 405 for the rest (decided by `route`, http/routes.hpp), with a per-request
// trace. One coroutine per connection on a pool of one thread per core.

#include "auth/auth.hpp"
#include "config/config.hpp"
#include "error.hpp"
#include "mcp/state.hpp"

namespace http {

// Everything the routes need: the state handed to every MCP request and the
// account the /mcp guard accepts.
struct Routes {
  mcp::AppState state;
  auth::Credentials credentials;
};

// Binds a listener on `address` (failing with the operating system's error
// text) and serves until SIGINT. Then stops accepting, closes idle
// connections, lets requests in progress finish and answer, and returns once
// every connection has closed. SIGINT stays handled until return, so further
// signals change nothing; the handler stays installed after return too.
// SIGTERM is left alone. Call once per process.
Result<void> serve(const config::SocketAddress& address, Routes routes);

// Installs the SIGINT handler that `serve` waits on, ahead of serving: a
// SIGINT that arrives between the announcement and the bind is then kept
// and starts the shutdown as soon as serving begins. `serve` installs it
// itself when this was not called.
void install_interrupt_handler();

}  // namespace http
