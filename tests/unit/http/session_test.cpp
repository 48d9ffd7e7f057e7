#include "http/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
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
  std::atomic<bool> stopping{options.stopping};
  bool idle = false;
  Session s;
  asio::co_spawn(
      ioc,
      http::run_session(
          server, http::SessionHooks{options.routes ? *options.routes : routes(), stopping, idle}),
      [&s](std::exception_ptr e) {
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
      {"mcp_without_credentials",
       "POST /mcp HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: "
       "2\r\n\r\n{}",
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
  asio::io_context ioc;
  auto strand = asio::make_strand(ioc);
  const logging::Span span{"request", {}};
  const std::thread::id request_thread = std::this_thread::get_id();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + std::string(c.arguments));
    auto arguments = json::parse(c.arguments);
    ASSERT_TRUE(arguments.has_value());
    auto plan = mcp::call_tool(state, c.tool, *arguments);
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    mcp::Pending pending{json::Value(1), std::move(std::get<mcp::Work>(*plan)), {}};
    std::thread::id resumed_on;
    bool on_strand = false;
    // named, so that the coroutine's captures outlive co_spawn
    auto request = [&]() -> asio::awaitable<void> {
      co_await http::session::async_run(state.database, pending, span, asio::use_awaitable);
      resumed_on = std::this_thread::get_id();
      on_strand = strand.running_in_this_thread();
    };
    asio::co_spawn(strand, request(), asio::detached);
    ioc.run();
    ioc.restart();
    EXPECT_EQ(resumed_on, request_thread);
    EXPECT_TRUE(on_strand);
    const std::string body = mcp::complete(state, std::move(pending)).text();
    EXPECT_EQ(body.find(R"("isError":true)") != std::string::npos, c.fails) << body;
  }
}

}  // namespace
