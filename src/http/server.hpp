#pragma once

// The HTTP server: GET/HEAD /health, POST /mcp behind Basic auth, 404 and
// 405 for the rest (decided by `route`, http/routes.hpp), with a per-request
// trace. One coroutine per connection on a pool of one thread per core.

#include <chrono>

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

// How long a client may hold a connection without getting on. Bounds
// against clients that hold memory and descriptors, not limits on the work
// of a request: none of them runs while a tool call waits for the database.
struct ClientBounds {
  // From the first byte of a request head to its end.
  std::chrono::milliseconds head;
  // Without a byte of the request body arriving.
  std::chrono::milliseconds body_stall;
  // Without the client taking any of its answer (a slow but steady reader
  // is never cut); the answer is freed with the connection.
  std::chrono::milliseconds write_stall;
  // With no request in progress: a new connection, or one kept alive after
  // its answer.
  std::chrono::milliseconds idle;
};

// The bounds quarrow serves with.
inline constexpr ClientBounds client_bounds{
    std::chrono::seconds(60), std::chrono::seconds(60), std::chrono::seconds(60),
    std::chrono::minutes(10)};

// Binds a listener on `address` (failing with the operating system's error
// text) and serves until SIGINT, cutting clients that stall beyond `bounds`. Then stops accepting, closes idle
// connections, lets requests in progress finish and answer, and returns once
// every connection has closed. SIGINT stays handled until return, so further
// signals change nothing; the handler stays installed after return too.
// SIGTERM is left alone. Call once per process.
//
// Every connection takes a descriptor. When there are none left to accept
// one, the server pauses accepting for a moment, warns (at most once a
// minute) and closes the connections that have waited longest for a next
// request, a few at a time, while it goes on serving the others.
Result<void> serve(const config::SocketAddress& address, Routes routes,
                   const ClientBounds& bounds);

// Installs the SIGINT handler that `serve` waits on, ahead of serving: a
// SIGINT that arrives between the announcement and the bind is then kept
// and starts the shutdown as soon as serving begins. `serve` installs it
// itself when this was not called.
void install_interrupt_handler();

}  // namespace http
