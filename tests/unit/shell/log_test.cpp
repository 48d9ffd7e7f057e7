#include "log/log.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "text/utf8.hpp"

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

// ---------------------------------------------------------------------------
// What a line may hold: text from a client, escaped

// The bytes an escaped text stands for: \\, \n, \r, \t and \xHH undone.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char e = s[++i];
    if (e == 'x' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
    }
  }
  return out;
}

// No byte of `s` is a control character, U+0080-U+009F and the right-to-left
// override included, and it is well-formed UTF-8.
::testing::AssertionResult storable(std::string_view s) {
  if (!text::is_utf8(s)) return ::testing::AssertionFailure() << "not UTF-8";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const bool c1 = c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0;
    const bool rlo = s.substr(i).starts_with("\xe2\x80\xae");
    if (c < 0x20 || c == 0x7F || c1 || rlo)
      return ::testing::AssertionFailure() << "control at " << i;
  }
  return ::testing::AssertionSuccess();
}

TEST(log_escape, controls_and_bytes_that_are_not_utf8) {
  struct Case {
    std::string_view name, input, escaped;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"empty", "", ""},
      {"plain", "GET /mcp?a=1&b=2", "GET /mcp?a=1&b=2"},
      {"line_breaks_and_tab", "a\nb\rc\td", R"(a\nb\rc\td)"},
      {"backslash", R"(C:\x41)", R"(C:\\x41)"},
      {"nul", "a\0b"sv, R"(a\x00b)"},
      {"escape_sequence", "\x1b[2J\x1b]0;title\x07", R"(\x1B[2J\x1B]0;title\x07)"},
      {"del", "\x7f", R"(\x7F)"},
      {"c1_csi",
       "\xc2\x9b"
       "31m",
       R"(\xC2\x9B31m)"},
      {"c1_next_line",
       "a\xc2\x85"
       "b",
       R"(a\xC2\x85b)"},
      {"first_after_c1", "\xc2\xa0", "\xc2\xa0"},
      {"line_separator",
       "a\xe2\x80\xa8"
       "b",
       R"(a\xE2\x80\xA8b)"},
      {"right_to_left_override",
       "\xe2\x80\xae"
       "gnp.exe",
       R"(\xE2\x80\xAEgnp.exe)"},
      {"first_strong_isolate", "\xe2\x81\xa8", R"(\xE2\x81\xA8)"},
      {"arabic_letter_mark", "\xd8\x9c", R"(\xD8\x9C)"},
      {"arabic_letter", "\xd8\x9b", "\xd8\x9b"},
      {"en_dash", "\xe2\x80\x93", "\xe2\x80\x93"},
      {"two_byte", "\xc3\xbc", "\xc3\xbc"},
      {"three_byte", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"four_byte", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"max_code_point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"latin1", "caf\xe9", R"(caf\xE9)"},
      {"lone_continuation", "\x80", R"(\x80)"},
      {"overlong_slash", "\xc0\xaf", R"(\xC0\xAF)"},
      {"overlong_three", "\xe0\x80\xaf", R"(\xE0\x80\xAF)"},
      {"overlong_four", "\xf0\x80\x80\xaf", R"(\xF0\x80\x80\xAF)"},
      {"surrogate", "\xed\xa0\x80", R"(\xED\xA0\x80)"},
      {"above_max", "\xf4\x90\x80\x80", R"(\xF4\x90\x80\x80)"},
      {"truncated_then_ascii", "\xe2\x82x", R"(\xE2\x82x)"},
      {"truncated_at_end", "ab\xf0\x9f\x98", R"(ab\xF0\x9F\x98)"},
      {"bad_second_byte", "\xc3\x28", R"(\xC3()"},
      {"ff_fe", "\xff\xfe", R"(\xFF\xFE)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // wherever the bytes fall in the eight-byte words the scan reads
    for (std::size_t before : {0, 1, 7, 8, 9, 16}) {
      for (std::size_t after : {0, 1, 8}) {
        const std::string input =
            std::string(before, 'a') + std::string(tc.input) + std::string(after, 'z');
        const std::string escaped = logging::escape(input);
        EXPECT_EQ(escaped,
                  std::string(before, 'a') + std::string(tc.escaped) + std::string(after, 'z'))
            << before << " before, " << after << " after";
        EXPECT_TRUE(storable(escaped));
        EXPECT_EQ(unescape(escaped), input);
      }
    }
  }
}

TEST(log_escape, any_bytes_become_storable_and_can_be_read_back) {
  std::mt19937 random(20240305);
  std::uniform_int_distribution<int> byte(0, 255), length(0, 40);
  for (int round = 0; round < 3000; ++round) {
    std::string input(static_cast<std::size_t>(length(random)), '\0');
    for (char& c : input) c = static_cast<char>(byte(random));
    const std::string escaped = logging::escape(input);
    ASSERT_TRUE(storable(escaped)) << escaped;
    ASSERT_EQ(unescape(escaped), input) << escaped;
  }
}

TEST(log_escape, uri_user_info_is_masked) {
  struct Case {
    std::string_view name, target, shown;
  };
  const Case cases[] = {
      {"origin_form", "/mcp", "/mcp"},
      {"at_in_query", "/mcp?to=a@b.example", "/mcp?to=a@b.example"},
      {"at_in_path", "/users/a:b@c/x", "/users/a:b@c/x"},
      {"asterisk", "*", "*"},
      {"absolute_user_and_password", "http://ops:s3cret@host/health", "http://***@host/health"},
      {"absolute_user_only", "http://ops@host:8787/mcp", "http://***@host:8787/mcp"},
      {"absolute_without_path", "https://ops:s3cret@host", "https://***@host"},
      {"at_in_password", "http://ops:p@ss@host/x?y=@", "http://***@host/x?y=@"},
      {"upper_case_scheme", "HTTP://ops:s3cret@host/", "HTTP://***@host/"},
      {"absolute_no_user_info", "http://host/health", "http://host/health"},
      {"absolute_at_in_path", "http://host/a@b", "http://host/a@b"},
      {"absolute_at_in_query", "http://host?to=a@b", "http://host?to=a@b"},
      {"absolute_at_in_fragment", "http://host#a@b", "http://host#a@b"},
      {"empty_user_info", "http://@host/", "http://@host/"},
      {"network_path", "//ops:s3cret@host/x", "//***@host/x"},
      {"authority_form", "ops:s3cret@host:443", "***@host:443"},
      {"authority_no_user_info", "host:443", "host:443"},
      {"masked_and_escaped", "http://ops:s3cret@host/\xff\n", R"(http://***@host/\xFF\n)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(logging::escape_uri(tc.target), tc.shown);
  }
  const logging::UserInfo u = logging::user_info("http://ops:s3cret@host/x");
  EXPECT_EQ(u.begin, 7u);
  EXPECT_EQ(u.end, 17u);
}

TEST(log_escape, uri_is_cut_after_512_bytes_as_written) {
  ASSERT_EQ(logging::uri_limit, 512u);
  const std::string mark(logging::cut_mark);
  const std::string a511(511, 'a'), a512(512, 'a');
  struct Case {
    std::string_view name;
    std::string target, shown;
  };
  const Case cases[] = {
      {"at_the_limit", a512, a512},
      {"one_byte_more", a512 + "b", a512 + mark},
      {"far_beyond", "/" + std::string(65'000, 'x'), "/" + std::string(511, 'x') + mark},
      // a character or an escape is never split
      {"two_byte_fits", std::string(510, 'a') + "\xc3\xbc", std::string(510, 'a') + "\xc3\xbc"},
      {"two_byte_does_not_fit", a511 + "\xc3\xbc", a511 + mark},
      {"four_byte_does_not_fit", std::string(509, 'a') + "\xf0\x9f\x98\x80z",
       std::string(509, 'a') + mark},
      {"escape_fits", std::string(508, 'a') + "\xff", std::string(508, 'a') + R"(\xFF)"},
      {"escape_does_not_fit", std::string(509, 'a') + "\xff", std::string(509, 'a') + mark},
      // the limit counts what is written: escapes take room
      {"escapes_count", std::string(200, '\xff'),
       [] {
         std::string s;
         for (int i = 0; i < 128; ++i) s += R"(\xFF)";
         return s;
       }() +
           mark},
      {"masked_then_cut", "http://ops:s3cret@h/" + std::string(600, 'p'),
       "http://***@h/" + std::string(512 - 13, 'p') + mark},
      // masked before it is cut: no part of a long user-info shows
      {"long_user_info", "http://" + std::string(600, 'u') + ":pw@h/", "http://***@h/"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string shown = logging::escape_uri(tc.target);
    EXPECT_EQ(shown, tc.shown);
    EXPECT_LE(shown.size(), logging::uri_limit + mark.size());
  }
}

TEST(log_format, every_text_of_a_line_is_escaped) {
  using namespace std::chrono;
  const auto when = sys_days{year{2024} / 3 / 5} + hours{7};
  const std::string target = "/health?\xff\xc2\x9b" + std::string(1000, 'q');
  const logging::Field span_fields[] = {{"method", "GET"},
                                        {"uri", target, logging::Form::uri},
                                        {"version", "HTTP/1.1"},
                                        {"client", "127.0.0.1:54321"}};
  const logging::Span span{"request", span_fields};
  const logging::Field fields[] = {{"detail", "a\nERROR forged line"}, {"n\tame", "x"}};
  for (bool colour : {false, true}) {
    SCOPED_TRACE(colour);
    const std::string line = logging::format_line(when, Level::Error, &span, "quarrow::http",
                                                  "accept error: \x1b[31mred\r", fields, colour);
    ASSERT_TRUE(line.ends_with("\n"));
    const std::string_view body(line.data(), line.size() - 1);
    EXPECT_EQ(body.find('\n'), std::string_view::npos);
    if (!colour) {
      EXPECT_TRUE(storable(body));
      EXPECT_EQ(line,
                "2024-03-05T07:00:00.000000Z ERROR request{method=GET uri=/health?\\xFF\\xC2\\x9B" +
                    std::string(512 - 20, 'q') + std::string(logging::cut_mark) +
                    " version=HTTP/1.1 client=127.0.0.1:54321}: quarrow::http: accept error: "
                    "\\x1B[31mred\\r detail=a\\nERROR forged line n\\tame=x\n");
    }
  }
}

}  // namespace
