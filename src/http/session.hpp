#pragma once

// One connection's loop: read a request head, let `route` (http/routes.hpp)
// decide, read or skip the body as it says, let the MCP endpoint answer when
// it wants that, send; until either side closes, or the client stalls beyond
// its bounds (ClientBounds, http/server.hpp). Written over the stream
// type so that tests drive it with Beast's test stream; server.cpp runs it
// over TCP sockets. Only those two include this header.

#include <algorithm>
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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "db/cancel.hpp"
#include "http/endpoint.hpp"
#include "http/response.hpp"
#include "http/routes.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "mcp/answer.hpp"
#include "mcp/rpc.hpp"
#include "mcp/state.hpp"
#include "memory/heap.hpp"

namespace http {

// How the loop ends a connection over `Stream`; one specialisation per
// stream type (server.cpp has the one for TCP sockets):
//   static std::size_t pending(Stream&)     request bytes arrived, not read yet
//   static bool shutdown_send(Stream&)      the peer reads an end of stream
//                                           after what was sent; false when
//                                           the connection is gone
//   static void cancel(Stream&)             ends the reads in progress
//   static void close(Stream&)              also ends what is in progress
// and how it watches for the client leaving while nothing is being read:
//   static void async_wait_readable(Stream&, Handler)
//                                           calls handler(error_code) on the
//                                           stream's executor once bytes or
//                                           the end of the stream can be read
//   static Peer peek(Stream&)               what can be read now, without
//                                           taking it
//   static void cancel_wait(Stream&)        ends a wait for readability
template <class Stream>
struct StreamControl;

// What the client has left to read on an idle connection.
enum class Peer {
  quiet,  // nothing
  sent,   // request bytes
  gone,   // the end of the stream, or a broken connection
};

// What a session shares with the server around it.
struct SessionHooks {
  const Routes& routes;
  // Set when the server shuts down: only a request that has already arrived
  // is answered, and with "connection: close".
  const std::atomic<bool>& stopping;
  // Set while the session waits for the first byte of a request and reads
  // the head that follows it; read by a shutdown on the stream's executor,
  // which then closes the connection.
  bool& idle;
  // Since when the session has waited for the first byte of a request
  // (steady-clock ticks), 0 while a request is in progress. Set on the
  // stream's executor; read by the server from any thread to find the
  // connections that have waited longest.
  std::atomic<std::int64_t>& waiting_since;
  ClientBounds bounds;
  // The peer's address and port ("127.0.0.1:54321", "[::1]:54321") for the
  // request trace; empty when unknown, and then left out of it.
  std::string_view client = {};
};

namespace session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

inline constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
inline constexpr std::uint32_t header_limit = 64 * 1024;
// The most read at once into an empty buffer when a request begins.
inline constexpr std::size_t first_read = 4 * 1024;

using Clock = std::chrono::steady_clock;

// A request body as the route wants it: kept for the endpoint, or counted
// and dropped as it arrives (a body read only so that the connection can go
// on costs no memory).
struct RequestBody {
  struct value_type {
    value_type() = default;
    explicit value_type(std::string storage) : text(std::move(storage)) {}
    std::string text;       // the body, when kept
    bool keep = true;       // set before the body is read
    std::uint64_t got = 0;  // bytes received, kept or not
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      ec = {};
      body_.got = 0;
      if (!body_.keep || !length) return;
      if (*length > body_.text.max_size()) {
        ec = bhttp::error::buffer_overflow;
        return;
      }
      body_.text.reserve(static_cast<std::size_t>(*length));
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
           ++it) {
        const asio::const_buffer b(*it);
        if (body_.keep) body_.text.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      body_.got += n;
      return n;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using RequestParser = bhttp::request_parser<RequestBody>;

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

// What a connected socket has to read, looked at without taking it: a byte
// (a next request), the end of the stream or a broken connection (gone), or
// nothing yet.
Peer peek_socket(int fd) noexcept;

// Logs the start of a request (at debug level) and its end: at debug level
// always, and as an error too for answers of 500 and above.
void log_started(const logging::Span& span);
void log_finished(const logging::Span& span, int status,
                  std::chrono::steady_clock::time_point start);

// The span of one request: its method, URI and version, and the client's
// address when known. Views only: they are escaped, and the URI cut and
// masked, when a line is written.
struct RequestSpan {
  RequestSpan(const RequestParser& parser, std::string_view client);
  RequestSpan(const RequestSpan&) = delete;
  RequestSpan& operator=(const RequestSpan&) = delete;
  logging::Field fields[4];
  logging::Span span;
};

// While a select runs for a request, watches its connection and stops the
// select once the client has closed it: nobody is left to read the rows.
// Bytes of a next request end the watch: they are that request's to read.
// Lives on the stream's executor; unwatch() or its end stops the watching.
template <class Stream>
class HangupWatch final : public mcp::Watch {
 public:
  explicit HangupWatch(Stream& stream) : stream_(stream) {}
  ~HangupWatch() { unwatch(); }
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  void watch(std::shared_ptr<db::Cancel> cancel) override {
    state_ = std::make_shared<State>();
    state_->cancel = std::move(cancel);
    arm(stream_, state_);
  }
  void unwatch() noexcept override {
    if (!state_) return;
    state_->watching = false;
    if (state_->waiting) StreamControl<Stream>::cancel_wait(stream_);
    state_.reset();
  }

 private:
  struct State {
    std::shared_ptr<db::Cancel> cancel;
    bool watching = true;
    bool waiting = false;
  };

  // A wait that completes after the watch ended finds `watching` false and
  // leaves the stream alone.
  static void arm(Stream& stream, const std::shared_ptr<State>& state) {
    state->waiting = true;
    StreamControl<Stream>::async_wait_readable(stream, [&stream, state](error_code ec) {
      state->waiting = false;
      if (!state->watching) return;
      switch (ec ? Peer::gone : StreamControl<Stream>::peek(stream)) {
        case Peer::gone: state->cancel->request(); break;
        case Peer::sent: break;
        case Peer::quiet: arm(stream, state); break;  // woken for nothing
      }
    });
  }

  Stream& stream_;
  std::shared_ptr<State> state_;
};

// Closes the connection once the client has made no progress within a
// bound: each phase of a request arms it with its own bound, progress in a
// phase that allows for it counts the bound again from there, and nothing
// runs while it is disarmed (while the database works for the request).
// One wait at a time, never longer than `step` (the shortest bound): a wait
// that ends before its bound looks again, so a bound that begins while a
// longer one is waited for (a head after an idle wait) finds the wait soon
// enough and moves no timer. Lives on the stream's executor.
template <class Stream>
class Watchdog {
 public:
  Watchdog(Stream& stream, Clock::duration step)
      : state_(std::make_shared<State>(stream, step)) {}
  ~Watchdog() {
    // a wait that has already ended and is queued finds nothing to close
    state_->stream = nullptr;
    state_->timer.cancel();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void arm(Clock::duration bound) {
    State& s = *state_;
    s.bound = bound;
    s.last = Clock::now();
    s.active = true;
    const Clock::time_point deadline = s.last + bound;
    if (s.waiting && s.timer.expiry() <= deadline) return;
    s.timer.expires_at(std::min(deadline, s.last + s.step));  // ends the wait in progress, if any
    wait(state_);
  }
  // The client got on: the bound counts from now.
  void progress() { state_->last = Clock::now(); }
  void disarm() { state_->active = false; }

 private:
  struct State {
    State(Stream& s, Clock::duration longest_wait)
        : stream(&s), timer(s.get_executor()), step(longest_wait) {}
    Stream* stream;
    asio::steady_timer timer;
    Clock::duration step;  // the longest single wait
    Clock::duration bound{};
    Clock::time_point last;
    bool active = false;
    bool waiting = false;     // a wait is in progress
    std::uint64_t waits = 0;  // numbers the waits, so that an ended one does nothing
  };

  static void wait(const std::shared_ptr<State>& state) {
    state->waiting = true;
    state->timer.async_wait([state, number = ++state->waits](error_code ec) {
      if (state->stream == nullptr || state->waits != number) return;
      state->waiting = false;
      if (ec || !state->active) return;
      const Clock::time_point deadline = state->last + state->bound;
      const Clock::time_point now = Clock::now();
      if (now < deadline) {  // a later bound, or progress meanwhile
        state->timer.expires_at(std::min(deadline, now + state->step));
        wait(state);
        return;
      }
      // closing rather than cancelling also fails the reads and writes that
      // a composed operation starts after this
      StreamControl<Stream>::close(*state->stream);
    });
  }

  std::shared_ptr<State> state_;
};

// The state of one connection, kept between its requests.
template <class Stream>
struct Connection {
  Connection(Stream& s, const SessionHooks& h)
      : stream(s), hooks(h), watchdog(s, std::min({h.bounds.head, h.bounds.body_stall,
                                                  h.bounds.write_stall, h.bounds.idle})) {}
  Stream& stream;
  const SessionHooks& hooks;
  beast::flat_buffer buffer;
  std::string out;           // the response's head being written
  std::string body_storage;  // the request body's string, reused between requests
  std::vector<std::string_view> codings;
  Watchdog<Stream> watchdog;
};

// Writes all of `buffers`; the connection is closed when the client takes
// none of them for the write-stall bound.
template <class Stream, class Buffers>
asio::awaitable<error_code> write_all(Connection<Stream>& c, const Buffers& buffers) {
  std::size_t taken = 0;
  c.watchdog.arm(c.hooks.bounds.write_stall);
  auto [ec, n] = co_await asio::async_write(
      c.stream, buffers,
      [&c, &taken](const error_code& e, std::size_t total) -> std::size_t {
        if (total > taken) {
          taken = total;
          c.watchdog.progress();
        }
        return asio::transfer_all()(e, total);
      },
      use_nothrow);
  c.watchdog.disarm();
  co_return ec;
}

// Reads the rest of the request into `parser`; the connection is closed when
// no byte arrives for the body-stall bound.
template <class Stream>
asio::awaitable<error_code> read_body(Connection<Stream>& c, RequestParser& parser) {
  error_code ec;
  c.watchdog.arm(c.hooks.bounds.body_stall);
  while (!parser.is_done()) {
    std::tie(ec, std::ignore) =
        co_await bhttp::async_read_some(c.stream, c.buffer, parser, use_nothrow);
    if (ec) break;
    c.watchdog.progress();
  }
  c.watchdog.disarm();
  co_return ec;
}

// Gives `r` the head of the endpoint's answer; its body is sent from
// `reply.body`'s pieces.
void answered(Route& r, const EndpointReply& reply);

// What serving one request leaves of the connection.
struct Served {
  bool keep_open = false;
  bool linger = false;  // close with a lingering shutdown (unread request bytes may remain)
  // A release of memory to come back to (memory::Releases), or 0.
  std::uint64_t release = 0;
};

// Up to this size a body is copied behind the head and sent as one buffer,
// which costs less than gathering its pieces.
inline constexpr std::size_t joined_body = 16 * 1024;

// Hands the heap's free memory back once the delay of `ticket` has passed,
// unless a large answer has followed meanwhile.
template <class Executor>
void release_memory_soon(const Executor& executor, std::uint64_t ticket) {
  auto timer = std::make_shared<asio::steady_timer>(executor, memory::release_delay);
  timer->async_wait([timer, ticket](error_code ec) {
    if (!ec && memory::releases().due(ticket)) memory::release();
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
  const RequestSpan request_span(parser, c.hooks.client);
  const logging::Span& span = request_span.span;
  log_started(span);

  Route r = route(request_head(parser, c.codings), c.hooks.routes.credentials);
  if (r.send_continue) {
    static constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
    if (co_await write_all(c, asio::buffer(continue_line))) co_return Served{};
  }
  if (r.body_step == BodyStep::read || r.body_step == BodyStep::skip) {
    parser.body_limit(body_limit);
    parser.get().body().keep = r.body_step == BodyStep::read;  // a skipped body is dropped
    if (const error_code ec = co_await read_body(c, parser)) {
      const ReadFailure failure = classify(ec);
      if (failure == ReadFailure::gone) co_return Served{};  // the client went away mid-body
      body_failed(
          r, failure == ReadFailure::too_large ? BodyFailure::too_large : BodyFailure::malformed);
    }
  }

  EndpointReply reply;  // backs the body's pieces when the endpoint answers
  if (r.call_endpoint) {
    HangupWatch<Stream> watch(c.stream);
    // a client that has sent its next request already is still there
    reply = reply_to(co_await mcp::answer(c.hooks.routes.state, parser.get().body().text, span,
                                          c.buffer.size() == 0 ? &watch : nullptr));
    answered(r, reply);
  }
  if (c.hooks.stopping.load()) r.head.close = true;
  c.out.clear();
  write_head(c.out, r.head);
  const auto body = r.call_endpoint ? reply.body.pieces() : mcp::Reply::Pieces{r.body};
  error_code ec;
  if (r.head.content_length <= joined_body) {
    for (std::string_view piece : body) c.out += piece;
    ec = co_await write_all(c, asio::buffer(c.out));
  } else {
    // the body goes out from where it lies: a large answer is never copied
    // into one string, nor behind the head
    const std::array<asio::const_buffer, 1 + std::tuple_size_v<mcp::Reply::Pieces>> message{
        asio::buffer(c.out),   asio::buffer(body[0]), asio::buffer(body[1]),
        asio::buffer(body[2]), asio::buffer(body[3]), asio::buffer(body[4])};
    ec = co_await write_all(c, message);
  }
  log_finished(span, r.head.status, start);
  // the answer and all it was made of are gone once this returns, and so
  // is a catalog that a refresh replaced
  const std::uint64_t release =
      memory::releases().answered(r.head.content_length, parser.get().body().text.capacity());
  co_return Served{!ec && !r.head.close, r.linger, release};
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
  Connection<Stream> c(stream, hooks);
  bool linger = false;
  for (;;) {
    if (hooks.stopping.load() && c.buffer.size() == 0 &&
        StreamControl<Stream>::pending(stream) == 0)
      break;  // shutting down: only a request that has already arrived is answered
    RequestParser parser(std::piecewise_construct, std::make_tuple(std::move(c.body_storage)));
    parser.get().body().text.clear();
    parser.header_limit(header_limit);
    parser.body_limit(boost::none);  // the route decides once the head is known

    hooks.idle = c.buffer.size() == 0;
    if (c.buffer.size() == 0) {
      // no request in progress: the idle bound runs until its first byte
      hooks.waiting_since.store(std::max<std::int64_t>(1, Clock::now().time_since_epoch().count()));
      c.watchdog.arm(hooks.bounds.idle);
      auto [ec, n] = co_await stream.async_read_some(c.buffer.prepare(first_read), use_nothrow);
      hooks.waiting_since.store(0);
      if (ec) break;  // gone, closed for being idle, or cancelled to make room
      c.buffer.commit(n);
    }
    c.watchdog.arm(hooks.bounds.head);  // the whole head, however it trickles in
    auto [ec, n] = co_await bhttp::async_read_header(stream, c.buffer, parser, use_nothrow);
    c.watchdog.disarm();
    hooks.idle = false;
    if (ec) {
      if (classify(ec) == ReadFailure::gone) break;
      const Route r = malformed_head(ec == bhttp::error::header_limit);
      c.out.clear();
      write_response(c.out, r.head, r.body);
      co_await write_all(c, asio::buffer(c.out));
      linger = r.linger;
      break;
    }
    const Served served = co_await serve_request(c, parser);
    if (served.release != 0) release_memory_soon(stream.get_executor(), served.release);
    linger = served.linger;
    if (!served.keep_open) break;
    c.body_storage = std::move(parser.get().body().text);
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
