#include "http/session.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "mcp/tool_list.hpp"

namespace http {

// Beast's in-memory stream: what the client has sent and not yet been read
// is its input buffer; closing tells the client, which then reads an end of
// stream, and ends a read in progress.
template <>
struct StreamControl<boost::beast::test::stream> {
  static std::size_t pending(boost::beast::test::stream& s) { return s.buffer().size(); }
  static bool shutdown_send(boost::beast::test::stream& s) {
    s.close();
    return true;
  }
  static void cancel(boost::beast::test::stream& s) { s.close(); }
  static void close(boost::beast::test::stream& s) { s.close(); }
  // The in-memory stream has no wait of its own: a client leaving during a
  // select is left to the tests over real sockets.
  template <class Handler>
  static void async_wait_readable(boost::beast::test::stream&, Handler&&) {}
  static Peer peek(boost::beast::test::stream& s) {
    return s.buffer().size() > 0 ? Peer::sent : Peer::quiet;
  }
  static void cancel_wait(boost::beast::test::stream&) {}
};

// A socket pair, whose writes wait for the peer to read as TCP's do.
template <>
struct StreamControl<boost::asio::local::stream_protocol::socket> {
  using Socket = boost::asio::local::stream_protocol::socket;
  static std::size_t pending(Socket& s) {
    boost::system::error_code ec;
    const std::size_t n = s.available(ec);
    return ec ? 0 : n;
  }
  static bool shutdown_send(Socket& s) {
    boost::system::error_code ec;
    s.shutdown(Socket::shutdown_send, ec);
    return !ec;
  }
  static void cancel(Socket& s) {
    boost::system::error_code ec;
    s.cancel(ec);
  }
  static void close(Socket& s) {
    boost::system::error_code ec;
    s.close(ec);
  }
  template <class Handler>
  static void async_wait_readable(Socket& s, Handler&& handler) {
    s.async_wait(Socket::wait_read, std::forward<Handler>(handler));
  }
  static Peer peek(Socket& s) {
    return session::peek_socket(s.native_handle());
  }
  static void cancel_wait(Socket& s) {
    boost::system::error_code ec;
    s.cancel(ec);
  }
};

}  // namespace http

namespace {

namespace asio = boost::asio;
namespace test = boost::beast::test;

// user:secret
constexpr std::string_view auth = "Authorization: Basic dXNlcjpzZWNyZXQ=\r\n";

db::Catalog sample_catalog() {
  return db::Catalog{
      {db::TableInfo{"main", "users", {db::ColumnInfo{"id", "INTEGER", "INTEGER", true, true}}}}};
}

// The routes of a server whose database is not connected: every tools/call
// that reaches the database fails there, through the same seam as a real
// one.
const http::Routes& routes() {
  static const http::Routes r{mcp::AppState{db::Database(db::Backend::Sqlite),
                                            std::make_shared<mcp::SharedCatalog>(sample_catalog())},
                              auth::Credentials{"user", "secret", false}};
  return r;
}

std::string post_mcp(std::string_view body, std::string_view extra = "") {
  return "POST /mcp HTTP/1.1\r\nHost: h\r\n" + std::string(auth) +
         "Content-Type: application/json\r\n" + std::string(extra) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

struct Session {
  std::string output;  // what the client received, each date replaced by "*"
  bool ended = false;  // the session's coroutine returned
  std::string failure;
};

struct Options {
  test::fail_count* fail = nullptr;
  bool stopping = false;
  std::size_t read_size = 0;             // bytes per read; 0: as many as there are
  const http::Routes* routes = nullptr;  // routes() when null
};

// The hooks of one session with `bounds`.
struct Hooks {
  Hooks(const http::Routes& routes, bool stop, http::ClientBounds bounds)
      : stopping(stop), hooks{routes, stopping, idle, waiting_since, bounds} {}
  std::atomic<bool> stopping;
  bool idle = false;
  std::atomic<std::int64_t> waiting_since{0};
  http::SessionHooks hooks;
};

// Runs one session over `input`, after which the client sends nothing more
// (its end of stream follows), until the session ends.
Session run(std::string_view input, Options options = {}) {
  asio::io_context ioc;
  test::fail_count never(1'000'000);
  test::stream server(ioc, options.fail ? *options.fail : never, input);
  test::stream client(ioc);
  server.connect(client);
  server.close_remote();
  if (options.read_size != 0) server.read_size(options.read_size);
  Hooks hooks(options.routes ? *options.routes : routes(), options.stopping, http::client_bounds);
  Session s;
  asio::co_spawn(
      ioc, http::run_session(server, hooks.hooks), [&s](std::exception_ptr e) {
        s.ended = true;
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          s.failure = ex.what();
        }
      });
  ioc.run();
  static const std::regex date("date: [^\r]*\r\n");
  s.output = std::regex_replace(std::string(client.str()), date, "date: *\r\n");
  return s;
}

TEST(session, answers_by_route) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string_view output;
  };
  const Case cases[] = {
      {"health", "GET /health HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 2\r\n"
       "date: *\r\n\r\nok"},
      {"head_has_length_without_body", "HEAD /health HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 2\r\n"
       "date: *\r\n\r\n"},
      {"not_found", "GET /nope HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\ndate: *\r\n\r\n"},
      {"health_post", "POST /health HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 405 Method Not Allowed\r\nallow: GET,HEAD\r\ncontent-length: 0\r\ndate: "
       "*\r\n\r\n"},
      // answered from the head: the body is never read, so the connection closes
      {"mcp_without_credentials",
       "POST /mcp HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: "
       "2\r\n\r\n{}",
       "HTTP/1.1 401 Unauthorized\r\nwww-authenticate: Basic realm=\"quarrow\", "
       "charset=\"UTF-8\"\r\n"
       "content-length: 0\r\nconnection: close\r\ndate: *\r\n\r\n"},
      {"mcp_get_without_credentials", "GET /mcp HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\nwww-authenticate: Basic realm=\"quarrow\", "
       "charset=\"UTF-8\"\r\n"
       "content-length: 0\r\ndate: *\r\n\r\n"},
      {"mcp_get", "GET /mcp HTTP/1.1\r\nHost: h\r\n" + std::string(auth) + "\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nallow: POST\r\ncontent-length: 0\r\ndate: *\r\n\r\n"},
      {"mcp_text_plain",
       "POST /mcp HTTP/1.1\r\nHost: h\r\n" + std::string(auth) +
           "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 415 Unsupported Media Type\r\ncontent-type: text/plain; charset=utf-8\r\n"
       "content-length: 54\r\ndate: *\r\n\r\nExpected request with `Content-Type: "
       "application/json`"},
      // the declared length alone refuses it; the body is left unread
      {"mcp_too_long",
       "POST /mcp HTTP/1.1\r\nHost: h\r\n" + std::string(auth) +
           "Content-Type: application/json\r\nContent-Length: 2097153\r\n\r\n{}",
       "HTTP/1.1 413 Payload Too Large\r\ncontent-type: text/plain; charset=utf-8\r\n"
       "content-length: 56\r\nconnection: close\r\ndate: *\r\n\r\n"
       "Failed to buffer the request body: length limit exceeded"},
      {"mcp_ping", post_mcp(R"({"id":1,"method":"ping"})"),
       "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 36\r\ndate: *\r\n\r\n"
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"mcp_notification", post_mcp(R"({"method":"notifications/initialized"})"),
       "HTTP/1.1 202 Accepted\r\ncontent-length: 0\r\ndate: *\r\n\r\n"},
      {"mcp_not_json", post_mcp("{"),
       "HTTP/1.1 400 Bad Request\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: "
       "78\r\n"
       "date: *\r\n\r\nFailed to parse the request body as JSON: EOF while parsing at line 1 "
       "column 1"},
      // the database work of a tools/call resumes the session with its answer
      {"mcp_tools_call_through_the_database",
       post_mcp(
           R"({"id":2,"method":"tools/call","params":{"name":"db_select","arguments":{"schema":"main","table":"users"}}})"),
       "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 194\r\ndate: *\r\n\r\n"
       R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"error\": \"database is not connected\"\n}","type":"text"}],"isError":true,"structuredContent":{"error":"database is not connected"}}})"},
      {"gzip_body", "POST /mcp HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\nxx",
       "HTTP/1.1 501 Not Implemented\r\ncontent-length: 0\r\nconnection: close\r\ndate: *\r\n\r\n"},
      {"malformed_head", "GET /health HTTP/1.1\r\nHost h\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\ndate: *\r\n\r\n"},
      {"head_too_large",
       "GET /health HTTP/1.1\r\nHost: h\r\nX: " + std::string(70 * 1024, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: close\r\n"
       "date: *\r\n\r\n"},
      {"client_gone_mid_head", "GET /health HTTP/1.1\r\nHo", ""},
      {"client_gone_mid_body", post_mcp(R"({"id":1,"method":"ping"})").substr(0, 130), ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Session s = run(tc.input);
    EXPECT_TRUE(s.ended);
    EXPECT_EQ(s.failure, "");
    EXPECT_EQ(s.output, tc.output);
  }
}

TEST(session, keep_alive_and_close) {
  const std::string health = "GET /health HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string ok =
      "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 2\r\n"
      "date: *\r\n\r\nok";
  const std::string ok_closing =
      "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 2\r\n"
      "connection: close\r\ndate: *\r\n\r\nok";
  struct Case {
    std::string_view name;
    std::string input;
    std::string output;
    Options options;
  };
  const Case cases[] = {
      {"pipelined_in_order",
       health + post_mcp(R"({"id":1,"method":"ping"})") + health,
       ok +
           "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 36\r\n"
           "date: *\r\n\r\n"
           R"({"id":1,"jsonrpc":"2.0","result":{}})" +
           ok,
       {}},
      {"close_ends_after_its_answer",
       "GET /health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n" + health,
       ok_closing,
       {}},
      {"http_1_0_closes", "GET /health HTTP/1.0\r\n\r\n" + health, ok_closing, {}},
      {"http_1_0_keep_alive",
       "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 2\r\n"
       "connection: keep-alive\r\ndate: *\r\n\r\nok",
       {}},
      {"continue_then_answer",
       post_mcp(R"({"id":1,"method":"ping"})", "Expect: 100-continue\r\n"),
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
       "content-length: 36\r\ndate: *\r\n\r\n"
       R"({"id":1,"jsonrpc":"2.0","result":{}})",
       {}},
      {"a_byte_at_a_time", health + health, ok + ok, Options{nullptr, false, 1}},
      // shutting down: a request that has arrived is answered, and closes
      {"stopping_answers_what_arrived", health + health, ok_closing, Options{nullptr, true, 0}},
      {"stopping_with_nothing_waiting", "", "", Options{nullptr, true, 0}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Session s = run(tc.input, tc.options);
    EXPECT_TRUE(s.ended);
    EXPECT_EQ(s.failure, "");
    EXPECT_EQ(s.output, tc.output);
  }
}

// A select's answer is sent as one buffer while it is small and in pieces
// once it is large (its rows stay where they were written): either way the
// client receives exactly the reply of the same call, under a
// content-length that counts it, and the connection goes on.
TEST(session, select_answers_arrive_whole_small_and_large) {
  auto database = db::Database::connect("sqlite::memory:");
  ASSERT_TRUE(database.has_value()) << database.error().message;
  const auto run_sql = [&](std::string sql) {
    std::promise<Result<std::uint64_t>> done;
    database->execute(db::Statement{std::move(sql), {}},
                      [&done](Result<std::uint64_t> r) { done.set_value(std::move(r)); });
    return done.get_future().get().has_value();
  };
  ASSERT_TRUE(run_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT)"));
  // quotes and backslashes, which the pretty text escapes once more
  ASSERT_TRUE(
      run_sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
              "INSERT INTO t SELECT i, printf('%.*c \"q\" \\ end', 600, 'x') FROM n"));
  std::promise<Result<db::Catalog>> inspected;
  database->inspect([&](Result<db::Catalog> c) { inspected.set_value(std::move(c)); });
  auto catalog = inspected.get_future().get();
  ASSERT_TRUE(catalog.has_value());
  const http::Routes with_rows{
      mcp::AppState{*database, std::make_shared<mcp::SharedCatalog>(std::move(*catalog))},
      auth::Credentials{"user", "secret", false}};

  std::string input;
  std::string expected_bodies;
  for (int limit : {1, 60, 2}) {
    const std::string arguments =
        R"({"schema":"main","table":"t","limit":)" + std::to_string(limit) + "}";
    input += post_mcp(R"({"id":7,"method":"tools/call","params":{"name":"db_select","arguments":)" +
                      arguments + "}}");
    auto args = json::parse(arguments);
    ASSERT_TRUE(args.has_value());
    auto plan = mcp::call_tool(with_rows.state, "db_select", *args);
    ASSERT_TRUE(plan.has_value());
    mcp::Pending pending{json::Value(7), std::move(std::get<mcp::Work>(*plan)), {}};
    std::promise<void> done;
    mcp::run(with_rows.state.database, pending, [&done] { done.set_value(); });
    done.get_future().get();
    expected_bodies += "\n" + mcp::complete(with_rows.state, std::move(pending)).text();
  }
  const Session s = run(input, Options{nullptr, false, 0, &with_rows});
  EXPECT_TRUE(s.ended);
  EXPECT_EQ(s.failure, "");

  // each response's body, read by its content-length
  std::string got_bodies;
  std::size_t at = 0;
  while (at < s.output.size()) {
    const std::size_t length_at = s.output.find("content-length: ", at);
    const std::size_t head_end = s.output.find("\r\n\r\n", at);
    ASSERT_NE(length_at, std::string::npos);
    ASSERT_NE(head_end, std::string::npos);
    const std::size_t length = std::stoul(s.output.substr(length_at + 16));
    ASSERT_LE(head_end + 4 + length, s.output.size());
    got_bodies += "\n" + s.output.substr(head_end + 4, length);
    at = head_end + 4 + length;
  }
  EXPECT_EQ(got_bodies, expected_bodies);
  EXPECT_GT(expected_bodies.size(), 2 * http::session::joined_body);
}

// Every read and write of the session fails in its turn: each failure ends
// the session quietly, after the answers written before it, and never in
// the middle of one.
TEST(session, io_errors_end_the_session) {
  struct Case {
    std::string_view name;
    std::string input;
    std::size_t read_size;
  };
  const Case cases[] = {
      {"pipelined",
       "GET /health HTTP/1.1\r\nHost: h\r\n\r\n" + post_mcp(R"({"id":1,"method":"ping"})") +
           post_mcp(
               R"({"id":2,"method":"tools/call","params":{"name":"db_select","arguments":{"schema":"main","table":"users"}}})"),
       0},
      {"continue", post_mcp(R"({"id":1,"method":"ping"})", "Expect: 100-continue\r\n"), 0},
      {"lingering", "GET /health HTTP/1.1\r\nHost h\r\n\r\nmore bytes", 0},
      {"small_reads", post_mcp(R"({"id":1,"method":"ping"})") + post_mcp(R"({"method":"x"})"), 7},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Session whole = run(tc.input, Options{nullptr, false, tc.read_size});
    ASSERT_FALSE(whole.output.empty());
    std::size_t n = 0;
    for (; n < 200; ++n) {
      test::fail_count fc(n);
      const Session s = run(tc.input, Options{&fc, false, tc.read_size});
      SCOPED_TRACE(n);
      EXPECT_TRUE(s.ended);
      EXPECT_EQ(s.failure, "");
      // whole responses only: what was written is where a response ends
      ASSERT_TRUE(whole.output.starts_with(s.output)) << s.output;
      const bool at_boundary = s.output.empty() || s.output == whole.output ||
                               whole.output.substr(s.output.size()).starts_with("HTTP/1.1 ");
      EXPECT_TRUE(at_boundary) << s.output;
      if (s.output == whole.output) break;  // the n-th operation was never reached
    }
    EXPECT_LT(n, 200u);
  }
}

// The database work of a tools/call runs on a pool thread, and the request
// goes on on its own executor with what came back: never on the pool thread.
TEST(session, database_work_resumes_on_the_request_executor) {
  // Made before the database, so destroyed after it: a database thread may
  // still let go of its hold on the strand after the answer has resumed here,
  // and the pool joins its threads when the last handle goes.
  asio::io_context ioc;
  auto strand = asio::make_strand(ioc);
  auto database = db::Database::connect("sqlite::memory:");
  ASSERT_TRUE(database.has_value()) << database.error().message;
  mcp::AppState state{*database, std::make_shared<mcp::SharedCatalog>(db::Catalog{})};
  std::promise<Result<std::uint64_t>> made;
  state.database.execute(db::Statement{"CREATE TABLE t (id INTEGER PRIMARY KEY)", {}},
                         [&made](Result<std::uint64_t> r) { made.set_value(std::move(r)); });
  ASSERT_TRUE(made.get_future().get().has_value());

  struct Case {
    std::string_view tool, arguments;
    bool fails;
  };
  const Case cases[] = {
      {"db_refresh_schema", "{}", false},
      {"db_select", R"({"schema":"main","table":"t"})", false},
      {"db_insert", R"({"schema":"main","table":"t","values":{"id":1}})", false},
      {"db_update", R"({"schema":"main","table":"t","values":{"id":2},"allow_all":true})", false},
      {"db_update",
       R"({"schema":"main","table":"t","updates":[{"values":{"id":3},"filters":{"id":2}}]})",
       false},
      {"db_transaction",
       R"({"operations":[{"operation":"delete","schema":"main","table":"t","filters":{"id":3}}]})",
       false},
      {"db_delete", R"({"schema":"main","table":"t","filters":{"id":2}})", false},
      // a failure in the database comes back the same way
      {"db_insert", R"({"schema":"main","table":"t","values":{"id":"x"}})", true},
  };
  const logging::Span span{"request", {}};
  const std::thread::id request_thread = std::this_thread::get_id();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + std::string(c.arguments));
    const std::string body = R"({"id":1,"method":"tools/call","params":{"name":")" +
                             std::string(c.tool) + R"(","arguments":)" + std::string(c.arguments) +
                             "}}";
    std::thread::id resumed_on;
    bool on_strand = false;
    std::string answer;
    // named, so that the coroutine's captures outlive co_spawn
    auto request = [&]() -> asio::awaitable<void> {
      mcp::Replied replied = co_await mcp::answer(state, body, span, nullptr);
      resumed_on = std::this_thread::get_id();
      on_strand = strand.running_in_this_thread();
      if (auto* reply = std::get_if<mcp::Reply>(&replied)) answer = reply->text();
    };
    asio::co_spawn(strand, request(), asio::detached);
    ioc.run();
    ioc.restart();
    EXPECT_EQ(resumed_on, request_thread);
    EXPECT_TRUE(on_strand);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer.find(R"("isError":true)") != std::string::npos, c.fails) << answer;
  }
}

// A body that is only skipped is counted as it arrives and never stored;
// one for the endpoint is kept whole, in either framing.
TEST(session, skipped_bodies_are_counted_and_dropped) {
  struct Case {
    std::string_view name;
    std::string head, body;
    bool keep;
    std::string_view kept;
    std::uint64_t got;
  };
  const std::string sized = "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n";
  const std::string chunked = "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"kept", sized, "0123456789", true, "0123456789", 10},
      {"dropped", sized, "0123456789", false, "", 10},
      {"kept_chunked", chunked, "4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n", true, "abcdefg", 7},
      {"dropped_chunked", chunked, "4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n", false, "", 7},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    http::session::RequestParser parser;
    parser.eager(true);
    boost::system::error_code ec;
    EXPECT_EQ(parser.put(asio::buffer(tc.head), ec), tc.head.size());
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(parser.is_header_done());
    parser.get().body().keep = tc.keep;
    EXPECT_EQ(parser.put(asio::buffer(tc.body), ec), tc.body.size());
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(parser.is_done());
    EXPECT_EQ(parser.get().body().text, tc.kept);
    EXPECT_EQ(parser.get().body().got, tc.got);
  }
}

// ---------------------------------------------------------------------------
// Bounds on clients that stall

using std::chrono::milliseconds;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Bounds short enough for a test, long against the pauses of a client that
// gets on.
constexpr http::ClientBounds short_bounds{300ms, 300ms, 300ms, 300ms};

// What the client sends, after a pause.
struct Send {
  milliseconds after;
  std::string bytes;
};

struct Timed {
  std::string output;  // what the client received, each date replaced by "*"
  bool ended = false;  // the session ended on its own
  milliseconds took{};
};

milliseconds since(SteadyClock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start);
}

// Runs one session with `bounds` whose client sends `script` and then waits
// without closing, until the session ends or `give_up` has passed.
Timed run_timed(const std::vector<Send>& script, http::ClientBounds bounds,
                const http::Routes& r = routes(), milliseconds give_up = 5s) {
  asio::io_context ioc;
  test::stream server(ioc);
  test::stream client(ioc);
  server.connect(client);
  Hooks hooks(r, false, bounds);
  bool ended = false;
  milliseconds took{};
  const auto start = SteadyClock::now();
  asio::co_spawn(ioc, http::run_session(server, hooks.hooks), [&](std::exception_ptr) {
    ended = true;
    took = since(start);
  });
  asio::steady_timer pause(ioc);
  // named, so that the coroutine's captures outlive co_spawn
  auto client_side = [&]() -> asio::awaitable<void> {
    for (const Send& piece : script) {
      pause.expires_after(piece.after);
      auto [ec] = co_await pause.async_wait(http::session::use_nothrow);
      if (ec) co_return;
      auto [wec, n] =
          co_await asio::async_write(client, asio::buffer(piece.bytes), http::session::use_nothrow);
      if (wec) co_return;
    }
  };
  asio::co_spawn(ioc, client_side(), asio::detached);
  while (!ended && SteadyClock::now() - start < give_up) {
    if (ioc.run_one_for(10ms) == 0 && ioc.stopped()) ioc.restart();
  }
  Timed t;
  t.ended = ended;
  t.took = took;
  static const std::regex date("date: [^\r]*\r\n");
  t.output = std::regex_replace(std::string(client.str()), date, "date: *\r\n");
  // the client hangs up on whatever is left
  pause.cancel();
  client.close();
  ioc.restart();
  ioc.run();
  return t;
}

const std::string health = "GET /health HTTP/1.1\r\nHost: h\r\n\r\n";
const std::string health_ok =
    "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 2\r\n"
    "date: *\r\n\r\nok";
const std::string ping_ok =
    "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 36\r\ndate: *\r\n\r\n"
    R"({"id":1,"jsonrpc":"2.0","result":{}})";
const std::string unauthorized_closing =
    "HTTP/1.1 401 Unauthorized\r\nwww-authenticate: Basic realm=\"quarrow\", "
    "charset=\"UTF-8\"\r\ncontent-length: 0\r\nconnection: close\r\ndate: *\r\n\r\n";

// `bytes` in pieces of `size`, each `every` after the one before.
std::vector<Send> trickle(std::string_view bytes, std::size_t size, milliseconds every) {
  std::vector<Send> pieces;
  for (std::size_t at = 0; at < bytes.size(); at += size)
    pieces.push_back({every, std::string(bytes.substr(at, size))});
  return pieces;
}

std::vector<Send> operator+(std::vector<Send> a, const std::vector<Send>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each bound cuts the client that stalls in its phase, and only that one: a
// head must be whole within its bound of its first byte, a body and an
// answer may take as long as bytes keep moving, and a connection without a
// request closes once idle for its bound. Each case says how long the
// session may last; "still open" cases would last for ever without bounds.
TEST(session_bounds, stalled_clients_are_cut_and_steady_ones_are_not) {
  const std::string ping = post_mcp(R"({"id":1,"method":"ping"})");
  const std::size_t ping_head = ping.find("\r\n\r\n") + 4;
  const std::string unwanted =
      "POST /nope HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" + std::string(10, 'x');
  const std::string unauthenticated =
      "POST /mcp HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
      "Content-Length: 2097152\r\n\r\n" +
      std::string(1000, ' ');
  struct Case {
    std::string_view name;
    std::vector<Send> script;
    http::ClientBounds bounds;
    std::string output;
    milliseconds at_least, at_most;  // how long the session lasts
  };
  const Case cases[] = {
      {"new_connection_idle", {}, short_bounds, "", 300ms, 2000ms},
      {"idle_after_an_answer", {{0ms, health}}, short_bounds, health_ok, 300ms, 2000ms},
      // the idle bound ends with the first byte; the head has its own
      {"head_after_a_pause", {{200ms, "GET /he"}, {200ms, health.substr(7)}}, short_bounds,
       health_ok, 700ms, 3000ms},
      // a byte every 60 ms: 2 s for the head, cut at 300 ms
      {"head_trickling_in", trickle(health, 1, 60ms), short_bounds, "", 300ms, 1500ms},
      {"head_stalled", {{0ms, health.substr(0, 20)}}, short_bounds, "", 300ms, 1500ms},
      {"body_stalled", {{0ms, ping.substr(0, ping_head + 5)}}, short_bounds, "", 300ms, 1500ms},
      // 3 bytes every 100 ms: 800 ms for the body, never 300 ms without one
      {"body_slow_but_steady",
       std::vector<Send>{{0ms, ping.substr(0, ping_head)}} +
           trickle(std::string_view(ping).substr(ping_head), 3, 100ms),
       short_bounds, ping_ok, 1100ms, 3000ms},
      {"skipped_body_stalled", {{0ms, unwanted}}, short_bounds, "", 300ms, 1500ms},
      // the guard answers from the head: the body is not waited for
      {"unauthenticated_body_not_awaited", {{0ms, unauthenticated}}, http::client_bounds,
       unauthorized_closing, 0ms, 2000ms},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Timed t = run_timed(tc.script, tc.bounds, routes(), 4s);
    EXPECT_EQ(t.output, tc.output);
    EXPECT_TRUE(t.ended) << "still open";
    if (!t.ended) continue;
    EXPECT_GE(t.took, tc.at_least);
    EXPECT_LE(t.took, tc.at_most);
  }
}

// An SQLite database of a file of its own, removed at the end.
struct DatabaseFile {
  DatabaseFile()
      : path(std::filesystem::temp_directory_path() /
             ("quarrow-session-" + std::to_string(::getpid()) + ".db")) {
    std::filesystem::remove(path);
  }
  ~DatabaseFile() {
    std::filesystem::remove(path);
    std::filesystem::remove(path.string() + "-journal");
  }
  std::filesystem::path path;
};

// The routes of a server over `database`, with its catalog.
std::unique_ptr<http::Routes> routes_over(const db::Database& database) {
  std::promise<Result<db::Catalog>> inspected;
  database.inspect([&](Result<db::Catalog> c) { inspected.set_value(std::move(c)); });
  auto catalog = inspected.get_future().get();
  if (!catalog) return nullptr;
  return std::make_unique<http::Routes>(
      http::Routes{mcp::AppState{database, std::make_shared<mcp::SharedCatalog>(std::move(*catalog))},
                   auth::Credentials{"user", "secret", false}});
}

bool run_sql(const db::Database& database, std::string sql) {
  std::promise<Result<std::uint64_t>> done;
  database.execute(db::Statement{std::move(sql), {}},
                   [&done](Result<std::uint64_t> r) { done.set_value(std::move(r)); });
  return done.get_future().get().has_value();
}

// No bound runs while a tool call waits for the database: a select that
// waits far longer than every bound (for a lock another connection holds)
// is answered, and only the idle connection after it is closed.
TEST(session_bounds, a_tool_call_waiting_for_the_database_is_not_cut) {
  const DatabaseFile file;
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(file.path.c_str(), &holder), SQLITE_OK);
  const auto exec = [holder](const char* sql) {
    return sqlite3_exec(holder, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  };
  ASSERT_TRUE(exec("CREATE TABLE t (id INTEGER PRIMARY KEY)"));
  auto database = db::Database::connect("sqlite:" + file.path.string());
  ASSERT_TRUE(database.has_value()) << database.error().message;
  const auto with_t = routes_over(*database);
  ASSERT_TRUE(with_t);

  constexpr http::ClientBounds tight{100ms, 100ms, 100ms, 100ms};
  constexpr milliseconds lock_held = 900ms;
  ASSERT_TRUE(exec("BEGIN EXCLUSIVE"));
  std::thread release([&] {
    std::this_thread::sleep_for(lock_held);
    exec("COMMIT");
  });
  const Timed t = run_timed(
      {{0ms,
        post_mcp(
            R"({"id":1,"method":"tools/call","params":{"name":"db_select","arguments":{"schema":"main","table":"t"}}})")}},
      tight, *with_t);
  release.join();
  sqlite3_close(holder);
  EXPECT_TRUE(t.output.starts_with("HTTP/1.1 200 OK\r\n")) << t.output;
  EXPECT_NE(t.output.find(R"("isError":false)"), std::string::npos) << t.output;
  EXPECT_TRUE(t.ended);
  EXPECT_GE(t.took, lock_held);
}

// An answer the client does not read is given up, with the connection, once
// the client has taken none of it for the write-stall bound; a client that
// reads slowly but steadily gets all of it, however long that takes. Over a
// socket pair, whose writes wait for the reader.
TEST(session_bounds, an_unread_answer_is_cut_and_a_slow_reader_is_not) {
  auto database = db::Database::connect("sqlite::memory:");
  ASSERT_TRUE(database.has_value()) << database.error().message;
  ASSERT_TRUE(run_sql(*database, "CREATE TABLE big (id INTEGER PRIMARY KEY, payload TEXT)"));
  ASSERT_TRUE(
      run_sql(*database,
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
              "INSERT INTO big SELECT i, printf('%.4000c', 'x') FROM n"));
  const auto with_big = routes_over(*database);
  ASSERT_TRUE(with_big);
  const std::string request = post_mcp(
      R"({"id":1,"method":"tools/call","params":{"name":"db_select","arguments":{"schema":"main","table":"big","limit":1000}}})");

  struct Case {
    std::string_view name;
    std::optional<milliseconds> read_every;  // none: never reads until the session ended
    bool whole;
  };
  const Case cases[] = {
      {"never_reads", std::nullopt, false},
      {"reads_steadily", 20ms, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    asio::io_context ioc;
    using Socket = asio::local::stream_protocol::socket;
    Socket server(ioc, asio::local::stream_protocol(), fds[0]);
    const int client = fds[1];
    ASSERT_EQ(::send(client, request.data(), request.size(), 0), ssize_t(request.size()));

    Hooks hooks(*with_big, false, short_bounds);
    std::atomic<bool> ended{false};
    const auto start = SteadyClock::now();
    milliseconds took{};
    asio::co_spawn(ioc, http::run_session(server, hooks.hooks), [&](std::exception_ptr) {
      took = since(start);
      ended = true;
    });
    std::string got;
    std::thread reader([&] {
      std::vector<char> chunk(256 * 1024);
      const auto read_once = [&](int flags) {
        const ssize_t n = ::recv(client, chunk.data(), chunk.size(), flags);
        if (n > 0) got.append(chunk.data(), std::size_t(n));
        return n;
      };
      if (tc.read_every) {
        while (since(start) < 10s) {
          std::this_thread::sleep_for(*tc.read_every);
          const ssize_t n = read_once(MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN)) return;
        }
      } else {
        while (!ended && since(start) < 10s) std::this_thread::sleep_for(10ms);
        // what the server had written before it gave up
        while (read_once(MSG_DONTWAIT) > 0) {
        }
      }
    });
    while (!ended && since(start) < 10s) ioc.run_one_for(10ms);
    const bool ended_alone = ended;
    reader.join();
    ::close(client);
    ioc.run();

    EXPECT_TRUE(ended_alone);
    const std::size_t head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    const std::size_t length_at = got.find("content-length: ");
    ASSERT_LT(length_at, head_end);
    const std::size_t length = std::stoul(got.substr(length_at + 16));
    EXPECT_GT(length, 4'000'000u);
    EXPECT_EQ(got.size() == head_end + 4 + length, tc.whole) << got.size() << " of " << length;
    if (tc.whole) {
      EXPECT_GT(took, short_bounds.write_stall);
    } else {
      EXPECT_LT(took, 5s);
    }
  }
}

}  // namespace
