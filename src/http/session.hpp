#pragma once

// One connection's loop: read a request head, let `route` (http/routes.hpp)
// decide, read or skip the body as it says, let the MCP endpoint answer when
// it wants that, send; until either side closes. Written over the stream
// type so that tests drive it with Beast's test stream; server.cpp runs it
// over TCP sockets. Only those two include this header.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/endpoint.hpp"
#include "http/response.hpp"
#include "http/routes.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "mcp/runner.hpp"
#include "mcp/state.hpp"

namespace http {

// How the loop ends a connection over `Stream`; one specialisation per
// stream type (server.cpp has the one for TCP sockets):
//   static std::size_t pending(Stream&)     request bytes arrived, not read yet
//   static bool shutdown_send(Stream&)      the peer reads an end of stream
//                                           after what was sent; false when
//                                           the connection is gone
//   static void cancel(Stream&)             ends the reads in progress
//   static void close(Stream&)
template <class Stream>
struct StreamControl;

// What a session shares with the server around it.
struct SessionHooks {
  const Routes& routes;
  // Set when the server shuts down: only a request that has already arrived
  // is answered, and with "connection: close".
  const std::atomic<bool>& stopping;
  // Set while the session waits for the first byte of a request; read by a
  // shutdown on the stream's executor, which then closes the connection.
  bool& idle;
};

namespace session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

inline constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
inline constexpr std::uint32_t header_limit = 64 * 1024;

using RequestParser = bhttp::request_parser<bhttp::string_body>;

// The parsed head as routing sees it. `codings` receives the
// Transfer-Encoding values the result points to.
RequestHead request_head(const RequestParser& parser, std::vector<std::string_view>& codings);

// What a failed read means for the request.
enum class ReadFailure {
  malformed,  // the request's bytes make no sense: answered 400 (or 431), closing
  too_large,  // a body beyond the limit (reading a body only)
  gone,       // the client went away or the connection broke: nothing to answer
};
ReadFailure classify(const error_code& ec);

// Logs the start of a request (at debug level) and its end: at debug level
// always, and as an error too for answers of 500 and above.
void log_started(const logging::Span& span);
void log_finished(const logging::Span& span, int status,
                  std::chrono::steady_clock::time_point start);

// The span of one request: its method, URI and version.
struct RequestSpan {
  explicit RequestSpan(const RequestParser& parser);
  RequestSpan(const RequestSpan&) = delete;
  RequestSpan& operator=(const RequestSpan&) = delete;
  logging::Field fields[3];
  logging::Span span;
};

// Runs the database work of a tools/call and resumes the caller, on its own
// executor, once what the database returned is in `pending`: the work
// finishes on a database thread (or at once, when nothing is connected), so
// the completion carries that executor and always posts there. The answer is
// then shaped on the request's executor while the database thread serves its
// next job.
template <class Token>
auto async_run(const db::Database& database, mcp::Pending& pending, const logging::Span& span,
               Token&& token) {
  return asio::async_initiate<Token, void()>(
      [&database, &pending, &span](auto handler) {
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
        // events logged while the work starts on this thread belong to the request
        logging::SpanScope scope(span);
        mcp::run(database, pending,
                 [handler = std::move(handler), guard = std::move(guard)]() mutable {
                   auto executor = guard.get_executor();
                   asio::post(executor, std::move(handler));
                   guard.reset();
                 });
      },
      token);
}

// The state of one connection, kept between its requests.
template <class Stream>
struct Connection {
  Stream& stream;
  const SessionHooks& hooks;
  beast::flat_buffer buffer;
  std::string out;           // the response's head being written
  std::string body_storage;  // the request body's string, reused between requests
  std::vector<std::string_view> codings;
};

// Gives `r` the head of the endpoint's answer; its body is sent from
// `reply.body`'s pieces.
void answered(Route& r, const EndpointReply& reply);

// What serving one request leaves of the connection.
struct Served {
  bool keep_open = false;
  bool linger = false;  // close with a lingering shutdown (unread request bytes may remain)
  bool large = false;   // the answer was at least `large_answer` bytes
};

// Up to this size a body is copied behind the head and sent as one buffer,
// which costs less than gathering its pieces.
inline constexpr std::size_t joined_body = 16 * 1024;

// From this size on, the memory an answer used is handed back to the system
// once it has been sent (release_memory).
inline constexpr std::size_t large_answer = 1024 * 1024;

// Hands the allocator's free memory back to the system: the pages a large
// answer and its making used, which the heap otherwise keeps.
void release_memory();

// Counts a large answer sent; returns its number.
std::uint64_t large_answer_sent();
// Whether `number` is still the last large answer counted.
bool last_large_answer(std::uint64_t number);

// Once no large answer has followed for a moment, the memory goes back to
// the system: answers in quick succession reuse it instead of faulting it in
// anew.
inline constexpr std::chrono::milliseconds release_delay{1000};

template <class Executor>
void release_memory_soon(const Executor& executor) {
  const std::uint64_t number = large_answer_sent();
  auto timer = std::make_shared<asio::steady_timer>(executor, release_delay);
  timer->async_wait([timer, number](error_code ec) {
    if (!ec && last_large_answer(number)) release_memory();
  });
}

// One request whose head has been read: route, continue, body, endpoint,
// response, trace.
// g++ 12 reports a mismatched new and delete on this coroutine's frame,
// which asio's frame allocator news and deletes with its own matching pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
template <class Stream>
asio::awaitable<Served> serve_request(Connection<Stream>& c, RequestParser& parser) {
  const auto start = std::chrono::steady_clock::now();
  const RequestSpan request_span(parser);
  const logging::Span& span = request_span.span;
  log_started(span);

  Route r = route(request_head(parser, c.codings), c.hooks.routes.credentials);
  if (r.send_continue) {
    static constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(continue_line), use_nothrow);
    if (ec) co_return Served{};
  }
  if (r.body_step == BodyStep::read || r.body_step == BodyStep::skip) {
    parser.body_limit(body_limit);
    auto [ec, n] = co_await bhttp::async_read(c.stream, c.buffer, parser, use_nothrow);
    if (ec) {
      const ReadFailure failure = classify(ec);
      if (failure == ReadFailure::gone) co_return Served{};  // the client went away mid-body
      body_failed(
          r, failure == ReadFailure::too_large ? BodyFailure::too_large : BodyFailure::malformed);
    }
  }

  EndpointReply reply;  // backs the body's pieces when the endpoint answers
  if (r.call_endpoint) {
    const mcp::AppState& state = c.hooks.routes.state;
    mcp::Outcome outcome = answer_endpoint(state, parser.get().body(), span);
    if (auto* pending = std::get_if<mcp::Pending>(&outcome)) {
      co_await async_run(state.database, *pending, span, asio::use_awaitable);
      reply = json_reply(mcp::complete(state, std::move(*pending)));
    } else {
      reply = reply_to(std::move(std::get<mcp::Answered>(outcome)));
    }
    answered(r, reply);
  }
  if (c.hooks.stopping.load()) r.head.close = true;
  c.out.clear();
  write_head(c.out, r.head);
  const auto body = r.call_endpoint ? reply.body.pieces() : mcp::Reply::Pieces{r.body};
  error_code ec;
  if (r.head.content_length <= joined_body) {
    for (std::string_view piece : body) c.out += piece;
    std::tie(ec, std::ignore) =
        co_await asio::async_write(c.stream, asio::buffer(c.out), use_nothrow);
  } else {
    // the body goes out from where it lies: a large answer is never copied
    // into one string, nor behind the head
    const std::array<asio::const_buffer, 1 + std::tuple_size_v<mcp::Reply::Pieces>> message{
        asio::buffer(c.out),   asio::buffer(body[0]), asio::buffer(body[1]),
        asio::buffer(body[2]), asio::buffer(body[3]), asio::buffer(body[4])};
    std::tie(ec, std::ignore) = co_await asio::async_write(c.stream, message, use_nothrow);
  }
  log_finished(span, r.head.status, start);
  const bool large = r.head.content_length >= large_answer;
  co_return Served{!ec && !r.head.close, r.linger, large};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Closes after sending a response while request bytes may still be unread:
// the peer gets a clean end of stream instead of a reset that could discard
// the response, as long as it stops sending within a second.
template <class Stream>
asio::awaitable<void> lingering_close(Stream& stream) {
  using Control = StreamControl<Stream>;
  if (!Control::shutdown_send(stream)) co_return;
  asio::steady_timer timer(stream.get_executor());
  timer.expires_after(std::chrono::seconds(1));
  timer.async_wait([&stream](error_code e) {
    if (!e) Control::cancel(stream);
  });
  char scratch[16 * 1024];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_nothrow);
    if (ec) break;
  }
  timer.cancel();
}

}  // namespace session

// Serves the connection until either side closes it, then closes it.
template <class Stream>
boost::asio::awaitable<void> run_session(Stream& stream, SessionHooks hooks) {
  using namespace session;
  Connection<Stream> c{stream, hooks, {}, {}, {}, {}};
  bool linger = false;
  for (;;) {
    if (hooks.stopping.load() && c.buffer.size() == 0 &&
        StreamControl<Stream>::pending(stream) == 0)
      break;  // shutting down: only a request that has already arrived is answered
    RequestParser parser(std::piecewise_construct, std::make_tuple(std::move(c.body_storage)));
    parser.get().body().clear();
    parser.header_limit(header_limit);
    parser.body_limit(boost::none);  // the route decides once the head is known

    hooks.idle = c.buffer.size() == 0;
    auto [ec, n] = co_await bhttp::async_read_header(stream, c.buffer, parser, use_nothrow);
    hooks.idle = false;
    if (ec) {
      if (classify(ec) == ReadFailure::gone) break;
      const Route r = malformed_head(ec == bhttp::error::header_limit);
      c.out.clear();
      write_response(c.out, r.head, r.body);
      co_await asio::async_write(stream, asio::buffer(c.out), use_nothrow);
      linger = r.linger;
      break;
    }
    const Served served = co_await serve_request(c, parser);
    // the answer and all it was made of are gone by now, and so is a
    // catalog that a refresh replaced
    if (served.large || mcp::take_dropped_catalog()) release_memory_soon(stream.get_executor());
    linger = served.linger;
    if (!served.keep_open) break;
    c.body_storage = std::move(parser.get().body());
    if (c.body_storage.capacity() > body_limit / 4) c.body_storage = std::string();  // don't hoard
  }

  if (linger) {
    co_await lingering_close(stream);
  } else {
    StreamControl<Stream>::shutdown_send(stream);
  }
  StreamControl<Stream>::close(stream);
}

}  // namespace http
