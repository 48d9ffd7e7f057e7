#include "http/server.hpp"

#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include "http/session.hpp"
#include "log/log.hpp"

namespace http {

using tcp = boost::asio::ip::tcp;

template <>
struct StreamControl<tcp::socket> {
  static std::size_t pending(tcp::socket& s) {
    boost::system::error_code ec;
    const std::size_t n = s.available(ec);
    return ec ? 0 : n;
  }
  static bool shutdown_send(tcp::socket& s) {
    boost::system::error_code ec;
    s.shutdown(tcp::socket::shutdown_send, ec);
    return !ec;
  }
  static void cancel(tcp::socket& s) {
    boost::system::error_code ec;
    s.cancel(ec);
  }
  static void close(tcp::socket& s) {
    boost::system::error_code ec;
    s.close(ec);
  }
  template <class Handler>
  static void async_wait_readable(tcp::socket& s, Handler&& handler) {
    s.async_wait(tcp::socket::wait_read, std::forward<Handler>(handler));
  }
  // A peek at one byte: none at the end of the stream, an error when the
  // connection broke.
  static Peer peek(tcp::socket& s) {
    return session::peek_socket(s.native_handle());
  }
  static void cancel_wait(tcp::socket& s) {
    boost::system::error_code ec;
    s.cancel(ec);
  }
};

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view trace_target = "quarrow::http";

// The peer of `socket` as the request trace shows it: 127.0.0.1:54321 or
// [::1]:54321; empty when the connection is already gone.
std::string peer_text(const tcp::socket& socket) {
  error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return {};
  const auto address = peer.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), peer.port());
  return fmt::format("{}:{}", address.to_string(), peer.port());
}

struct Session {
  explicit Session(tcp::socket s) : socket(std::move(s)), client(peer_text(socket)) {}
  tcp::socket socket;
  const std::string client;  // computed once, shown in every request's trace
  // Waiting for the first byte of a request, or reading the head that
  // follows it. Only touched on the socket's strand.
  bool idle = true;
  // Since when it has waited for the first byte of a request (steady-clock
  // ticks), 0 while a request is in progress (SessionHooks).
  std::atomic<std::int64_t> waiting_since{0};
};

// Descriptors run out: accepting pauses this long, and this many of the
// connections that have waited longest for a next request are closed to
// make room, each time.
constexpr std::chrono::milliseconds descriptor_pause{100};
constexpr std::size_t closed_to_make_room = 8;
// The warning about it is given at most this often.
constexpr std::chrono::minutes descriptor_warning_interval{1};

class Server {
 public:
  Server(asio::io_context& ioc, Routes routes, const ClientBounds& bounds)
      : ioc_(ioc), routes_(std::move(routes)), bounds_(bounds) {}

  asio::io_context& ioc() { return ioc_; }
  const Routes& routes() const { return routes_; }
  const std::atomic<bool>& stopping() const { return stopping_; }
  const ClientBounds& bounds() const { return bounds_; }

  void add(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mutex_);
    sessions_.emplace(s.get(), s);
  }
  void remove(Session* s) {
    std::lock_guard lock(mutex_);
    sessions_.erase(s);
  }

  // Closes up to `count` of the connections that have waited longest for
  // the first byte of a next request. The wait is cancelled on the
  // connection's own strand, where a request that has just arrived is
  // still read and answered.
  void close_longest_waiting(std::size_t count) {
    std::vector<std::pair<std::int64_t, std::shared_ptr<Session>>> waiting;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [raw, session] : sessions_) {
        const std::int64_t since = session->waiting_since.load();
        if (since != 0) waiting.emplace_back(since, session);
      }
    }
    count = std::min(count, waiting.size());
    std::partial_sort(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(count),
                      waiting.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < count; ++i) {
      auto executor = waiting[i].second->socket.get_executor();
      asio::post(executor, [s = std::move(waiting[i].second)] {
        if (s->waiting_since.load() == 0) return;
        error_code ec;
        s->socket.cancel(ec);
      });
    }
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
  ClientBounds bounds_;
  std::atomic<bool> stopping_{false};
  // taken only when a connection opens or closes, when descriptors run out,
  // and at shutdown
  std::mutex mutex_;
  std::unordered_map<Session*, std::shared_ptr<Session>> sessions_;
};

bool skip_accept_error(const error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::connection_refused ||
         ec == asio::error::connection_aborted;
}

// Accepting failed for want of a descriptor or of kernel memory.
bool out_of_descriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == error_code(ENFILE, boost::system::system_category());
}

asio::awaitable<void> accept_loop(Server& server, tcp::acceptor& acceptor) {
  // made up front: creating the timer service lazily could happen while the
  // process is out of file descriptors
  asio::steady_timer pause(acceptor.get_executor());
  std::optional<std::chrono::steady_clock::time_point> warned;
  for (;;) {
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::make_strand(server.ioc()), use_nothrow);
    if (ec) {
      if (server.stopping().load()) break;
      if (skip_accept_error(ec)) continue;
      if (ec == asio::error::operation_aborted) break;
      if (out_of_descriptors(ec)) {
        // the connections already open go on being served; those that wait
        // longest for a next request make room for new ones
        const auto now = std::chrono::steady_clock::now();
        if (!warned || now - *warned >= descriptor_warning_interval) {
          warned = now;
          logging::warn(trace_target,
                        fmt::format("accept error: {}; closing the connections that have waited "
                                    "longest for a request",
                                    ec.message()));
        }
        server.close_longest_waiting(closed_to_make_room);
        pause.expires_after(descriptor_pause);
        co_await pause.async_wait(use_nothrow);
        continue;
      }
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
    const SessionHooks hooks{server.routes(), server.stopping(), session->idle,
                             session->waiting_since, server.bounds(), session->client};
    asio::co_spawn(
        executor, run_session(session->socket, hooks), [&server, session](std::exception_ptr e) {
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

Result<void> serve(const config::SocketAddress& address, Routes routes,
                   const ClientBounds& bounds) {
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

  Server server(ioc, std::move(routes), bounds);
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
