#include "http/server.hpp"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/response.hpp"
#include "http/routes.hpp"
#include "log/log.hpp"
#include "mcp/endpoint.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view trace_target = "quarrow::http";
constexpr std::uint32_t header_limit = 64 * 1024;

struct Session {
  explicit Session(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  // Waiting for the first byte of a request. Only touched on the socket's strand.
  bool idle = true;
};

class Server {
 public:
  Server(asio::io_context& ioc, Routes routes) : ioc_(ioc), routes_(std::move(routes)) {}

  asio::io_context& ioc() { return ioc_; }
  const Routes& routes() const { return routes_; }
  bool stopping() const { return stopping_.load(); }

  void add(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mutex_);
    sessions_.emplace(s.get(), s);
  }
  void remove(Session* s) {
    std::lock_guard lock(mutex_);
    sessions_.erase(s);
  }

  // Stops accepting and closes idle connections; busy ones close after
  // their current response.
  void begin_shutdown(tcp::acceptor& acceptor) {
    if (stopping_.exchange(true)) return;
    logging::info("quarrow", "shutdown requested");
    asio::post(acceptor.get_executor(), [&acceptor] {
      error_code ec;
      acceptor.close(ec);
    });
    std::lock_guard lock(mutex_);
    for (const auto& [raw, session] : sessions_) {
      asio::post(session->socket.get_executor(), [s = session] {
        if (!s->idle) return;
        error_code ec;
        // A request that has arrived but is not read yet is answered first.
        if (s->socket.available(ec) > 0 && !ec) return;
        s->socket.shutdown(tcp::socket::shutdown_both, ec);
        s->socket.close(ec);
      });
    }
  }

 private:
  asio::io_context& ioc_;
  Routes routes_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // taken only when a connection opens or closes, and at shutdown
  std::unordered_map<Session*, std::shared_ptr<Session>> sessions_;
};

// Set while a continuation handed back by a database job runs on a
// request's executor; cleared while mcp::endpoint is being started.
thread_local bool in_resumed_task = false;

// How a session's requests continue on its executor after a database job
// (mcp::AppState::resume). It keeps only a pointer: the session's coroutine,
// which owns the executor, waits for the reply of every request it started.
mcp::Resume resume_on(const asio::any_io_executor& executor) {
  return [ex = &executor](mcp::Task task) {
    asio::post(*ex, [task = std::move(task)]() mutable {
      const bool outer = std::exchange(in_resumed_task, true);
      task();
      in_resumed_task = outer;
    });
  };
}

// Runs mcp::endpoint and resumes the caller on its own executor, whatever
// thread the reply comes from. `state` is the session's copy, whose `resume`
// posts to that executor, so database results are shaped there and not on
// the pool thread that produced them (mcp/handover.hpp).
template <class Token>
auto async_endpoint(const mcp::AppState& state, std::string_view body, const logging::Span& span,
                    Token&& token) {
  return asio::async_initiate<Token, void(mcp::Reply)>(
      [&state, body, &span](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        // events logged while the endpoint runs on this thread belong to the request
        logging::SpanScope scope(span);
        // A reply made while the endpoint is being started is posted, so the
        // caller never resumes inside its own initiation. One made by a
        // resumed continuation is already on the caller's executor, outside
        // any initiation: the caller resumes there at once.
        const bool outer = std::exchange(in_resumed_task, false);
        mcp::endpoint(
            state, body,
            [handler = std::move(handler), work = std::move(work)](mcp::Reply reply) mutable {
              if (in_resumed_task) {
                work.reset();
                std::move(handler)(std::move(reply));
                return;
              }
              auto ex = work.get_executor();
              asio::post(ex, [handler = std::move(handler), reply = std::move(reply)]() mutable {
                std::move(handler)(std::move(reply));
              });
              work.reset();
            });
        in_resumed_task = outer;
      },
      token);
}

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

// Writes the response; false when the connection failed.
asio::awaitable<bool> send(Session& session, std::string& out, const ResponseHead& head,
                           std::string_view body) {
  out.clear();
  write_response(out, head, body);
  auto [ec, n] = co_await asio::async_write(session.socket, asio::buffer(out), use_nothrow);
  co_return !ec;
}

// Closes after sending a response while request bytes may still be unread:
// the peer gets a clean end of stream instead of a reset that could discard
// the response, as long as it stops sending within a second.
asio::awaitable<void> lingering_close(Session& session) {
  error_code ec;
  session.socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  asio::steady_timer timer(session.socket.get_executor());
  timer.expires_after(std::chrono::seconds(1));
  timer.async_wait([&session](error_code e) {
    if (!e) {
      error_code ignored;
      session.socket.cancel(ignored);
    }
  });
  char scratch[16 * 1024];
  for (;;) {
    auto [rec, n] = co_await session.socket.async_read_some(asio::buffer(scratch), use_nothrow);
    if (rec) break;
  }
  timer.cancel();
}

using RequestParser = bhttp::request_parser<bhttp::string_body>;

// The parsed head as routing sees it. `codings` receives the Transfer-Encoding
// values the result points to.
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

// Logs the end of a request: at debug level always, and as an error too for
// answers of 500 and above.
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

// One connection: read a head, route it, read or skip the body as the route
// says, let the endpoint answer when the route wants it, send; until either
// side closes.
asio::awaitable<void> run_session(Server& server, std::shared_ptr<Session> session) {
  beast::flat_buffer buffer;
  std::string out;
  std::string body_storage;  // the body string, reused between requests
  std::vector<std::string_view> codings;
  const auto& routes = server.routes();
  bool linger = false;
  // The server-wide state, copied once for the session's requests.
  const asio::any_io_executor executor = session->socket.get_executor();
  mcp::AppState state = routes.state;
  state.resume = resume_on(executor);

  for (;;) {
    if (server.stopping()) {
      // Shutting down: only a request that has already arrived is answered.
      error_code ec;
      if (buffer.size() == 0 && (session->socket.available(ec) == 0 || ec)) break;
    }
    RequestParser parser(std::piecewise_construct, std::make_tuple(std::move(body_storage)));
    parser.get().body().clear();
    parser.header_limit(header_limit);
    parser.body_limit(boost::none);  // the route decides once the head is known

    session->idle = buffer.size() == 0;
    auto [ec, n] = co_await bhttp::async_read_header(session->socket, buffer, parser, use_nothrow);
    session->idle = false;
    if (ec) {
      if (connection_gone(ec) || !is_parse_error(ec)) break;
      const Route r = malformed_head(ec == bhttp::error::header_limit);
      co_await send(*session, out, r.head, r.body);
      linger = r.linger;
      break;
    }

    const auto start = std::chrono::steady_clock::now();
    auto& req = parser.get();
    const logging::Field span_fields[] = {{"method", req.method_string()},
                                          {"uri", req.target()},
                                          {"version", version_text(req.version())}};
    const logging::Span span{"request", span_fields};
    if (logging::enabled(logging::Level::Debug, trace_target))
      logging::event(logging::Level::Debug, trace_target, "started processing request", {}, &span);

    Route r = route(request_head(parser, codings), routes.credentials);

    if (r.send_continue) {
      static constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [wec, wn] =
          co_await asio::async_write(session->socket, asio::buffer(continue_line), use_nothrow);
      if (wec) break;
    }
    if (r.body_step == BodyStep::read || r.body_step == BodyStep::skip) {
      parser.body_limit(body_limit);
      auto [rec, rn] = co_await bhttp::async_read(session->socket, buffer, parser, use_nothrow);
      if (rec == bhttp::error::body_limit) {
        body_failed(r, BodyFailure::too_large);
      } else if (rec && is_parse_error(rec) && !connection_gone(rec)) {
        body_failed(r, BodyFailure::malformed);
      } else if (rec) {
        break;  // the client went away mid-body
      }
    }

    mcp::Reply reply;  // backs the views of `r` when the endpoint answers
    if (r.call_endpoint) {
      reply = co_await async_endpoint(state, req.body(), span, asio::use_awaitable);
      r.head.status = reply.status;
      r.head.content_type = reply.content_type;
      r.head.content_length = reply.body.size();
      r.body = reply.body;
    }

    if (server.stopping()) r.head.close = true;
    linger = r.linger;
    const bool sent = co_await send(*session, out, r.head, r.body);
    log_finished(span, r.head.status, start);
    if (!sent || r.head.close) break;
    body_storage = std::move(req.body());
    if (body_storage.capacity() > body_limit / 4) body_storage = std::string();  // don't hoard
  }

  if (linger) {
    co_await lingering_close(*session);
  } else {
    error_code ec;
    session->socket.shutdown(tcp::socket::shutdown_send, ec);
  }
  error_code ec;
  session->socket.close(ec);
}

bool skip_accept_error(const error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::connection_refused ||
         ec == asio::error::connection_aborted;
}

asio::awaitable<void> accept_loop(Server& server, tcp::acceptor& acceptor) {
  // made up front: creating the timer service lazily could happen while the
  // process is out of file descriptors
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::make_strand(server.ioc()), use_nothrow);
    if (ec) {
      if (server.stopping()) break;
      if (skip_accept_error(ec)) continue;
      if (ec == asio::error::operation_aborted) break;
      logging::error(trace_target, fmt::format("accept error: {}", ec.message()));
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(use_nothrow);
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(std::move(socket));
    server.add(session);
    auto executor = session->socket.get_executor();
    asio::co_spawn(
        executor, run_session(server, session), [&server, session](std::exception_ptr e) {
          if (e) {
            try {
              std::rethrow_exception(e);
            } catch (const std::exception& ex) {
              logging::error(trace_target, fmt::format("connection failed: {}", ex.what()));
            } catch (...) {
              logging::error(trace_target, "connection failed");
            }
            error_code close_error;
            session->socket.close(close_error);
          }
          server.remove(session.get());
        });
  }
}

tcp::endpoint to_endpoint(const config::SocketAddress& a) {
  if (a.ipv6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(a.bytes.begin(), a.bytes.end(), b.begin());
    return {asio::ip::address_v6(b), a.port};
  }
  asio::ip::address_v4::bytes_type b;
  std::copy(a.bytes.begin(), a.bytes.begin() + 4, b.begin());
  return {asio::ip::address_v4(b), a.port};
}

std::string os_error_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  return ec.message();
}

void run_io(asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      logging::error(trace_target, fmt::format("unexpected error: {}", e.what()));
    } catch (...) {
      logging::error(trace_target, "unexpected error");
    }
  }
}

}  // namespace

namespace {

struct Runtime {
  asio::io_context& ioc;
  asio::signal_set& signals;
  error_code signal_error;
};

// The runtime and its SIGINT handler are never destroyed: once installed, the
// handler stays until the process ends, so a SIGINT that arrives during the
// drain or while the process exits changes nothing (destroying the set would
// restore the default action, which ends the process).
Runtime& runtime() {
  static Runtime* const instance = [] {
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    auto* ioc = new asio::io_context(static_cast<int>(threads));
    auto* signals = new asio::signal_set(*ioc);
    error_code ec;
    signals->add(SIGINT, ec);
    return new Runtime{*ioc, *signals, ec};
  }();
  return *instance;
}

}  // namespace

void install_interrupt_handler() { runtime(); }

Result<void> serve(const config::SocketAddress& address, Routes routes) {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  Runtime& rt = runtime();
  asio::io_context& ioc = rt.ioc;
  asio::signal_set& signals = rt.signals;
  const error_code signal_ec = rt.signal_error;

  auto accept_strand = asio::make_strand(ioc);
  tcp::acceptor acceptor(accept_strand);
  const auto endpoint = to_endpoint(address);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(os_error_text(ec));

  Server server(ioc, std::move(routes));
  asio::co_spawn(accept_strand, accept_loop(server, acceptor), [](std::exception_ptr e) {
    if (e) logging::error(trace_target, "accept loop failed");
  });
  if (signal_ec) {
    // no handler could be installed: shut down at once
    asio::post(ioc, [&] { server.begin_shutdown(acceptor); });
  } else {
    // not re-armed afterwards: later signals stay queued on the set, so
    // they neither interrupt the drain nor keep the runtime alive
    signals.async_wait([&](error_code e, int) {
      if (!e) server.begin_shutdown(acceptor);
    });
  }

  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&ioc] { run_io(ioc); });
  run_io(ioc);
  for (auto& t : pool) t.join();
  return {};
}

}  // namespace http
