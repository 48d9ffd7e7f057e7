#include "log/log.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using logging::Filter;
using logging::Level;

TEST(log_filter, matching) {
  struct Probe {
    Level level;
    std::string_view target;
    bool enabled;
  };
  struct Case {
    std::string_view name, list;
    std::vector<Probe> probes;
  };
  const Case cases[] = {
      {"info",
       "info",
       {{Level::Info, "quarrow", true},
        {Level::Error, "x", true},
        {Level::Debug, "quarrow", false}}},
      {"upper_case_level", "WARN", {{Level::Warn, "a", true}, {Level::Info, "a", false}}},
      {"numeric_level", "4", {{Level::Debug, "a", true}, {Level::Trace, "a", false}}},
      {"empty_list", "", {{Level::Error, "quarrow", false}}},
      {"only_commas", ",,", {{Level::Error, "quarrow", false}}},
      {"off", "off", {{Level::Error, "quarrow", false}}},
      {"target_only",
       "quarrow=debug",
       {{Level::Debug, "quarrow", true},
        {Level::Debug, "quarrow::http", true},
        {Level::Error, "other", false},
        {Level::Debug, "quarrowx", false}}},
      {"most_specific_wins",
       "warn,quarrow=debug,quarrow::db=error",
       {{Level::Debug, "quarrow::http", true},
        {Level::Warn, "quarrow::db::pool", false},
        {Level::Error, "quarrow::db", true},
        {Level::Info, "hyper", false},
        {Level::Warn, "hyper", true}}},
      {"order_does_not_matter",
       "quarrow::db=error,quarrow=debug,warn",
       {{Level::Debug, "quarrow::http", true}, {Level::Warn, "quarrow::db::pool", false}}},
      {"later_duplicate_replaces",
       "quarrow=error,quarrow=trace",
       {{Level::Trace, "quarrow", true}}},
      {"target_off",
       "info,quarrow::http=off",
       {{Level::Error, "quarrow::http", false}, {Level::Info, "quarrow", true}}},
      {"bare_target_means_trace",
       "quarrow",
       {{Level::Trace, "quarrow", true}, {Level::Error, "x", false}}},
      {"spaces_and_empty_elements",
       " debug , , quarrow = warn ",
       {{Level::Debug, "x", true}, {Level::Info, "quarrow", false}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto f = Filter::parse(tc.list);
    ASSERT_TRUE(f.has_value()) << f.error().message;
    for (const auto& p : tc.probes) {
      SCOPED_TRACE(std::string(p.target) + " at " + std::string(logging::level_name(p.level)));
      EXPECT_EQ(f->enabled(p.level, p.target), p.enabled);
    }
  }
}

TEST(log_filter, max_level_is_the_most_verbose) {
  EXPECT_EQ(Filter::parse("info")->max_level(), Level::Info);
  EXPECT_EQ(Filter::parse("warn,quarrow::db=trace")->max_level(), Level::Trace);
  EXPECT_EQ(Filter::parse("")->max_level(), Level::Off);
  EXPECT_EQ(Filter::parse("off,quarrow=off")->max_level(), Level::Off);
}

TEST(log_filter, rejects_bad_lists) {
  for (std::string_view list :
       {"quarrow=verbose", "=info", "info,quarrow=", "a b", "x[span]=info", "quarrow=info=debug"}) {
    SCOPED_TRACE(list);
    auto f = Filter::parse(list);
    ASSERT_FALSE(f.has_value());
    EXPECT_NE(f.error().message.find("invalid filter directive"), std::string::npos)
        << f.error().message;
  }
}

TEST(log_format, plain_line) {
  using namespace std::chrono;
  const auto when =
      sys_days{year{2024} / 3 / 5} + hours{7} + minutes{8} + seconds{9} + microseconds{42};
  const logging::Field span_fields[] = {
      {"method", "POST"}, {"uri", "/mcp"}, {"version", "HTTP/1.1"}};
  const logging::Span span{"request", span_fields};
  const logging::Field fields[] = {{"latency", "3 ms"}, {"status", "200"}};
  EXPECT_EQ(logging::format_line(when, Level::Debug, &span, "quarrow::http",
                                 "finished processing request", fields, false),
            "2024-03-05T07:08:09.000042Z DEBUG request{method=POST uri=/mcp version=HTTP/1.1}: "
            "quarrow::http: finished processing request latency=3 ms status=200\n");
  const logging::Field address[] = {{"address", "127.0.0.1:8787"}};
  EXPECT_EQ(
      logging::format_line(when, Level::Info, nullptr, "quarrow", "quarrow listening", address,
                           false),
      "2024-03-05T07:08:09.000042Z  INFO quarrow: quarrow listening address=127.0.0.1:8787\n");
}

TEST(log_format, colour_only_when_asked) {
  const auto now = std::chrono::system_clock::now();
  const auto plain = logging::format_line(now, Level::Error, nullptr, "t", "m", {}, false);
  const auto coloured = logging::format_line(now, Level::Error, nullptr, "t", "m", {}, true);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[31mERROR"), std::string::npos);
}

// Every part of a line, with and without colour, at each level: the bytes the
// log has always written.
TEST(log_format, lines_by_level_span_and_fields) {
  using namespace std::chrono;
  const auto when =
      sys_days{year{2024} / 3 / 5} + hours{7} + minutes{8} + seconds{9} + microseconds{42};
  const auto before_epoch = sys_days{year{1969} / 12 / 31} + hours{23} + minutes{59} + seconds{59} +
                            microseconds{999'999};
  const logging::Field span_fields[] = {{"method", "POST"}, {"uri", "/mcp"}};
  const logging::Span span{"request", span_fields};
  const logging::Span bare_span{"request", {}};
  const logging::Field two[] = {{"latency", "3 ms"}, {"status", "200"}};
  const logging::Field one[] = {{"address", "127.0.0.1:8787"}};
  struct Event {
    system_clock::time_point when;
    Level level;
    const logging::Span* span;
    std::span<const logging::Field> fields;
  };
  const std::map<std::string_view, Event> events = {
      {"trace_no_span_no_fields", {when, Level::Trace, nullptr, {}}},
      {"debug_span_two_fields", {when, Level::Debug, &span, two}},
      {"info_one_field", {when, Level::Info, nullptr, one}},
      {"warn_span_without_fields", {when, Level::Warn, &bare_span, one}},
      {"error_before_epoch", {before_epoch, Level::Error, &span, {}}},
      {"off", {when, Level::Off, nullptr, two}},
  };
  struct Case {
    std::string_view name;
    bool colour;
    std::string_view line;
  };
  const Case cases[] = {
      {"trace_no_span_no_fields", false,
       "2024-03-05T07:08:09.000042Z TRACE quarrow::http: finished processing request\n"},
      {"debug_span_two_fields", false,
       "2024-03-05T07:08:09.000042Z DEBUG request{method=POST uri=/mcp}: quarrow::http: finished "
       "processing request latency=3 ms status=200\n"},
      {"info_one_field", false,
       "2024-03-05T07:08:09.000042Z  INFO quarrow::http: finished processing request "
       "address=127.0.0.1:8787\n"},
      {"warn_span_without_fields", false,
       "2024-03-05T07:08:09.000042Z  WARN request: quarrow::http: finished processing request "
       "address=127.0.0.1:8787\n"},
      {"error_before_epoch", false,
       "1969-12-31T23:59:59.999999Z ERROR request{method=POST uri=/mcp}: quarrow::http: finished "
       "processing request\n"},
      {"off", false,
       "2024-03-05T07:08:09.000042Z   OFF quarrow::http: finished processing request latency=3 ms "
       "status=200\n"},
      {"trace_no_span_no_fields_colour", true,
       "\x1b[2m2024-03-05T07:08:09.000042Z\x1b[0m \x1b[35mTRACE\x1b[0m "
       "\x1b[2mquarrow::http:\x1b[0m finished processing request\n"},
      {"debug_span_two_fields_colour", true,
       "\x1b[2m2024-03-05T07:08:09.000042Z\x1b[0m \x1b[34mDEBUG\x1b[0m "
       "\x1b[1mrequest\x1b[0m\x1b[1m{\x1b[0m\x1b[3mmethod\x1b[0m\x1b[2m=\x1b[0mPOST "
       "\x1b[3muri\x1b[0m\x1b[2m=\x1b[0m/mcp\x1b[1m}\x1b[0m\x1b[2m:\x1b[0m "
       "\x1b[2mquarrow::http:\x1b[0m finished processing request "
       "\x1b[3mlatency\x1b[0m\x1b[2m=\x1b[0m3 ms \x1b[3mstatus\x1b[0m\x1b[2m=\x1b[0m200\n"},
      {"info_one_field_colour", true,
       "\x1b[2m2024-03-05T07:08:09.000042Z\x1b[0m \x1b[32m INFO\x1b[0m "
       "\x1b[2mquarrow::http:\x1b[0m finished processing request "
       "\x1b[3maddress\x1b[0m\x1b[2m=\x1b[0m127.0.0.1:8787\n"},
      {"warn_span_without_fields_colour", true,
       "\x1b[2m2024-03-05T07:08:09.000042Z\x1b[0m \x1b[33m WARN\x1b[0m "
       "\x1b[1mrequest\x1b[0m\x1b[2m:\x1b[0m \x1b[2mquarrow::http:\x1b[0m finished processing "
       "request \x1b[3maddress\x1b[0m\x1b[2m=\x1b[0m127.0.0.1:8787\n"},
      {"error_before_epoch_colour", true,
       "\x1b[2m1969-12-31T23:59:59.999999Z\x1b[0m \x1b[31mERROR\x1b[0m "
       "\x1b[1mrequest\x1b[0m\x1b[1m{\x1b[0m\x1b[3mmethod\x1b[0m\x1b[2m=\x1b[0mPOST "
       "\x1b[3muri\x1b[0m\x1b[2m=\x1b[0m/mcp\x1b[1m}\x1b[0m\x1b[2m:\x1b[0m "
       "\x1b[2mquarrow::http:\x1b[0m finished processing request\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string_view event_name = tc.name;
    if (tc.colour) event_name.remove_suffix(std::string_view("_colour").size());
    const Event& e = events.at(event_name);
    EXPECT_EQ(logging::format_line(e.when, e.level, e.span, "quarrow::http",
                                   "finished processing request", e.fields, tc.colour),
              tc.line);
  }
}

}  // namespace
