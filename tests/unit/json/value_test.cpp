/*
 * Checks the JSON reader, the writer and the number conversions from text to text: input is
 * parsed, written again and compared with the exact bytes expected. The reader tests cover
 * normalising, error positions, the nesting limit, and the optional reports on repeated keys and
 * on the spans of top-level values. The writer tests compare the compact, the indented and the
 * escaped indented form. The number tests set the writer's text for doubles against std::to_chars
 * and probe the edges of the 64-bit integers.
 */
#include "json/value.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/number_text.hpp"
#include "support/json_text.hpp"

namespace {

// A failed parse comes back as text with its message, so a table test shows the reason as a plain
// mismatch and does not read an empty result.
std::string round_trip(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "ERROR: " + v.error().message();
  return json::write(*v);
}

TEST(json_reader, accepts_and_normalises) {
  struct Case {
    std::string_view name, input, compact;
  };
  const Case cases[] = {
      {"null", "null", "null"},
      {"booleans", "[true,false]", "[true,false]"},
      {"whitespace around", " \t\r\n{\"a\" : 1 }\n ", R"({"a":1})"},
      {"keys sorted by byte", R"({"b":1,"a":2,"B":3,"é":4})", R"({"B":3,"a":2,"b":1,"é":4})"},
      {"later duplicate wins", R"({"a":1,"a":2})", R"({"a":2})"},
      {"number text kept", "[1.50,-0,1E2,1e-400,123456789012345678901234567890,1e400]",
       "[1.50,-0,1E2,1e-400,123456789012345678901234567890,1e400]"},
      {"escapes decoded", R"("a\"b\\c\/d\u00e9\ud83d\ude00\n")",
       "\"a\\\"b\\\\c/d\xc3\xa9\xf0\x9f\x98\x80\\n\""},
      {"control char escaped on output", R"("\u0001\u001f")", R"("\u0001\u001f")"},
      {"utf8 passes", "\"\xc3\xbc\"", "\"\xc3\xbc\""},
      {"empty containers", R"({"a":[],"b":{}})", R"({"a":[],"b":{}})"},
      {"nested", R"([[1,[2,{"x":[3]}]]])", R"([[1,[2,{"x":[3]}]]])"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(round_trip(tc.input), tc.compact);
  }
}

TEST(json_reader, rejects_with_position) {
  struct Case {
    std::string_view name, input;
    std::size_t line, column;
  };
  // Lines count from 1, and the column is the number of bytes of that line up to and including the
  // offending one. In "{} x" the x is the fourth byte, hence 4. Input that ends too soon gives the
  // bytes read on its last line: 0 for empty text, 5 for {"a": . A lone high surrogate is noticed
  // at the byte after it, where its second half should begin.
  const Case cases[] = {
      {"empty", "", 1, 0},
      {"blank", "  \n ", 2, 1},
      {"trailing text", "{} x", 1, 4},
      {"second value", "1 2", 1, 3},
      {"trailing comma", "[1,]", 1, 4},
      {"leading zero", "01", 1, 2},
      {"bare fraction point", "1.", 1, 2},
      {"single quotes", "{'a':1}", 1, 2},
      {"comment", "[1 /* c */]", 1, 4},
      {"unterminated", "{\"a\":", 1, 5},
      {"invalid utf8", "\"\xff\"", 1, 2},
      {"lone surrogate", R"("\ud800")", 1, 8},
      {"raw control char", "\"a\x01\"", 1, 3},
      {"bad literal on second line", "{\n\"a\":tru}", 2, 5},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto v = json::parse(tc.input);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().position.line, tc.line);
    EXPECT_EQ(v.error().position.column, tc.column);
    EXPECT_NE(v.error().message().find(" at line "), std::string::npos);
  }
}

// Parses follow one another on a thread: what one leaves behind (a document
// abandoned with containers open, a large document) never shows in the next.
TEST(json_reader, each_parse_starts_afresh) {
  std::string large = "[";
  for (int i = 0; i < 300; ++i) large += (i ? "," : "") + std::string(R"({"k":[)") + "1]}";
  large += "]";
  std::string large_object = "{";
  // The keys run in numeric order, which is not byte order: m10 comes before m2 once sorted. That
  // is why this object is checked by its size below and not by its text.
  for (int i = 0; i < 300; ++i) large_object += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":1";
  large_object += "}";
  struct Case {
    std::string_view name;
    std::string first;  // parsed first, well-formed or not
  };
  // These inputs stop at different points: with several containers open, or in the value of a key
  // already seen. The two large ones succeed.
  const Case cases[] = {
      {"abandoned inside an object", R"({"a":{"b":[1,{"c":2,)"},
      {"abandoned inside an array", R"([[1,2,[3)"},
      {"failed on a repeated key's value", R"({"a":1,"a":[tru)"},
      {"large array", large},
      {"large object", large_object},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    (void)json::parse(tc.first);
    // The first probe has unsorted keys at two depths. The second has empty containers, where any
    // element left over from the earlier parse would appear.
    EXPECT_EQ(round_trip(R"({"y":[2,{"b":1,"a":0}],"x":1})"), R"({"x":1,"y":[2,{"a":0,"b":1}]})");
    EXPECT_EQ(round_trip("[[],{}]"), "[[],{}]");
  }
  auto whole = json::parse(large_object);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->if_object()->size(), 300u);
  // `large` has no whitespace and a single key per object, so its compact text must equal the
  // input byte for byte.
  EXPECT_EQ(json::write(*json::parse(large)), large);
}

TEST(json_reader, nesting_limit_is_128_levels) {
  // The brackets are balanced, so depth is the one thing that can be wrong with the text; 128
  // levels pass and 129 do not.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(json::parse(nested(128)).has_value());
  auto deep = json::parse(nested(129));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().description, "recursion limit exceeded");
  // Far deeper input is refused without exhausting the stack.
  EXPECT_FALSE(json::parse(nested(100000)).has_value());
}

TEST(json_reader, reports_top_level_duplicates) {
  std::vector<std::pair<std::string, json::Position>> dups;
  json::ParseOptions options;
  options.top_level_duplicates = &dups;
  // The repeated "a" sits one level down and must not be reported. The second "id" with its quotes
  // fills offsets 26 to 29, so the position just past it is column 30.
  auto v = json::parse(R"({"id":1,"x":{"a":1,"a":2},"id":2})", options);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(dups.size(), 1u);
  EXPECT_EQ(dups[0].first, "id");
  EXPECT_EQ(dups[0].second.line, 1u);
  EXPECT_EQ(dups[0].second.column, 30u);
  EXPECT_EQ(json::write(*v->find("id")), "2");
}

TEST(json_reader, duplicate_written_with_an_escape_has_no_position) {
  std::vector<std::pair<std::string, json::Position>> dups;
  json::ParseOptions options;
  options.top_level_duplicates = &dups;
  ASSERT_TRUE(json::parse("{\"id\":1,\n\"i\\u0064\":2,\n\"id\":3}", options).has_value());
  ASSERT_EQ(dups.size(), 2u);
  EXPECT_EQ(dups[0].first, "id");
  EXPECT_EQ(dups[0].second.line, 1u);
  EXPECT_EQ(dups[0].second.column, 0u);
  EXPECT_EQ(dups[1].second.line, 3u);
  EXPECT_EQ(dups[1].second.column, 4u);
}

TEST(json_position, counts_lines_and_the_bytes_of_the_last_one) {
  struct Case {
    std::string_view name, text;
    std::size_t offset, line, column;
  };
  const Case cases[] = {
      {"start", "abc", 0, 1, 0},
      {"inside first line", "abc", 2, 1, 2},
      {"end", "abc", 3, 1, 3},
      {"past the end counts as the end", "abc", 9, 1, 3},
      {"just after a line break", "a\nbc", 2, 2, 0},
      {"on the line break", "a\nbc", 1, 1, 1},
      {"third line", "a\n\nxyz", 5, 3, 2},
      {"carriage return is a byte", "a\r\nb", 4, 2, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const json::Position pos = json::position_at(tc.text, tc.offset);
    EXPECT_EQ(pos.line, tc.line);
    EXPECT_EQ(pos.column, tc.column);
  }
}

TEST(json_position, written_as_line_and_column) {
  EXPECT_EQ(json::to_string(json::Position{3, 7}), "line 3 column 7");
  EXPECT_EQ(json::ParseError({"syntax error", json::Position{2, 0}}).message(),
            "syntax error at line 2 column 0");
}

// Each span written as key=text of the span, so a wrong offset shows as text.
std::string layout_text(std::string_view text) {
  json::TopLevelLayout layout;
  json::ParseOptions options;
  options.top_level_layout = &layout;
  if (!json::parse(text, options)) return "ERROR";
  // Spans are half open: `end` is the offset after the last byte, so the length is end minus
  // begin.
  auto slice = [&](json::Span s) { return std::string(text.substr(s.begin, s.end - s.begin)); };
  std::string out = slice(layout.value);
  // Array elements have an empty key and show as "=true", while object members show as "id=1".
  for (const auto& m : layout.members) out += " | " + m.key + "=" + slice(m.value);
  return out;
}

TEST(json_reader, top_level_layout) {
  struct Case {
    std::string_view name, input, layout;
  };
  // The spans point into the input as written, so inner spaces and escapes stay while space around
  // a value is left out: "  12.5e3 \n" gives offsets 2 to 8. Brackets and quotes inside strings
  // must not end a span. Repeated keys are both listed here, although the parsed value keeps just
  // the last.
  const Case cases[] = {
      {"scalar with space around", "  12.5e3 \n", "12.5e3"},
      {"string", R"( "a\"]}" )", R"("a\"]}")"},
      {"literals", "[true,false,null]", "[true,false,null] | =true | =false | =null"},
      {"object members", "{ \"id\" : 1 ,\n \"method\":\"x\\\\\",\"params\":{\"a\":[1,\"]\"]}}",
       "{ \"id\" : 1 ,\n \"method\":\"x\\\\\",\"params\":{\"a\":[1,\"]\"]}} | id=1 | "
       "method=\"x\\\\\" | params={\"a\":[1,\"]\"]}"},
      {"escaped key decoded", R"({"m\u0065thod":-0})", R"({"m\u0065thod":-0} | method=-0)"},
      {"repeated keys all listed", R"({"a":1,"a":[]})", R"({"a":1,"a":[]} | a=1 | a=[])"},
      {"nested containers stay whole", R"([[1,[2]],{"k":{}},"s"])",
       R"([[1,[2]],{"k":{}},"s"] | =[1,[2]] | ={"k":{}} | ="s")"},
      {"empty containers", "[ {} , [ ] ]", "[ {} , [ ] ] | ={} | =[ ]"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(layout_text(tc.input), tc.layout);
  }
}

TEST(json_writer, pretty_into_a_json_string_reads_as_the_plain_text) {
  const std::string_view inputs[] = {
      "null",
      R"("q\"\\\u0001\n/")",
      R"({"a\"b":[1,{"c":"x\ty"}],"e":[],"f":{}})",
      R"([-0.5e3,true,"h\u00e9"])",
  };
  for (std::string_view input : inputs) {
    SCOPED_TRACE(input);
    auto v = json::parse(input);
    ASSERT_TRUE(v.has_value());
    // appended, and read as a string the indented text of the same value
    std::string out = "prefix:";
    json::write_pretty_escaped(out, *v);
    ASSERT_TRUE(out.starts_with("prefix:"));
    const std::string plain = support::pretty_text(*v);
    const auto reread = json::parse(plain);
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(*reread, *v);
    // Writing the indented text as a JSON string gives the reference. Its outer quotes are cut
    // off, as write_pretty_escaped appends the inside of a string alone, and 7 is the length of
    // "prefix:".
    const std::string quoted = json::write(json::Value(plain));
    EXPECT_EQ(out.substr(7), quoted.substr(1, quoted.size() - 2));
  }
}

TEST(json_writer, pretty_form) {
  // The keys are given out of order and must come out sorted. Empty containers stay on one line,
  // and the newline inside the string remains an escape, so the line breaks in the result belong
  // to the layout.
  auto v = json::parse(R"({"rows":[{"a":1,"b":"x\ny"}],"empty":[],"none":{},"n":null})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(support::pretty_text(*v),
            "{\n"
            "  \"empty\": [],\n"
            "  \"n\": null,\n"
            "  \"none\": {},\n"
            "  \"rows\": [\n"
            "    {\n"
            "      \"a\": 1,\n"
            "      \"b\": \"x\\ny\"\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(support::pretty_text(json::Value(json::Object{{"rows_affected", json::Value(3)}})),
            "{\n  \"rows_affected\": 3\n}");
  // A slash, a UTF-8 character and the byte 0x7f all go out unescaped.
  EXPECT_EQ(support::pretty_text(json::Value("a/\xc3\xbc\x7f")), "\"a/\xc3\xbc\x7f\"");
  EXPECT_EQ(support::pretty_text(json::Value(json::Array{})), "[]");
}

// Indentation past the depths written in one piece reads the same.
TEST(json_writer, pretty_form_of_deep_nesting) {
  for (std::size_t depth : {1u, 31u, 32u, 33u, 40u}) {
    SCOPED_TRACE(depth);
    json::Value v(json::Object{{"k", 1}});
    // Wraps from the inside out, so after the loop the object lies under `depth` arrays.
    for (std::size_t i = 0; i < depth; ++i) v = json::Value(json::Array{std::move(v)});
    std::string expected;
    for (std::size_t i = 0; i < depth; ++i) expected += "[\n" + std::string(2 * (i + 1), ' ');
    expected += "{\n" + std::string(2 * (depth + 1), ' ') + "\"k\": 1\n" +
                std::string(2 * depth, ' ') + "}";
    // The test reads i before lowering it, so the body sees depth - 1 down to 0 and the unsigned
    // counter is not compared below zero. For depth 1 this closes with a newline and an unindented
    // bracket.
    for (std::size_t i = depth; i-- > 0;) expected += "\n" + std::string(2 * i, ' ') + "]";
    EXPECT_EQ(support::pretty_text(v), expected);
  }
}

TEST(json_value, doubles_shortest_with_point_or_exponent) {
  struct Case {
    double d;
    std::string_view text;
  };
  // A whole double gets ".0" so that it cannot be taken for an integer, unless an exponent already
  // marks it. Negative zero keeps its sign, and 5e-324 is the smallest positive double.
  const Case cases[] = {{1.0, "1.0"},           {2.5, "2.5"},         {1e20, "1e20"},
                        {-0.0, "-0.0"},         {0.1, "0.1"},         {1e-7, "1e-7"},
                        {123456.0, "123456.0"}, {1.5e300, "1.5e300"}, {5e-324, "5e-324"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(json::write(json::Value::from_double(tc.d)), tc.text);
  }
  // JSON has no text for infinity or NaN, so both become null.
  EXPECT_TRUE(json::Value::from_double(std::numeric_limits<double>::infinity()).is_null());
  EXPECT_TRUE(json::Value::from_double(std::nan("")).is_null());
}

// Doubles with a few decimals take a shortcut; its text must be the one
// to_chars gives. A sweep over the values where
// shortcuts go wrong: every step of a few decimals, thirds that never end,
// the edges of the scaled range, tiny and negative values, and random bits.
TEST(json_value, doubles_with_few_decimals_as_to_chars_writes_them) {
  std::vector<double> values = {0.001, 0.005, 0.0005, 0.01,   0.1,  0.3,  0.7,
                                9.995, 99.99, 1e15,   1.1e15, 1e16, 4.35, 2.675};
  for (int i = -20000; i <= 20000; ++i) {
    for (double step : {0.25, 0.1, 0.01, 0.001, 1.0 / 3, 0.07}) values.push_back(i * step);
  }
  // The first two bases are 2^50 and 2^52. From 2^52 up a double has no room for a fraction, so
  // adding 0.25 rounds back to the base, while near 1e12 the same delta survives. Dividing by 1000
  // moves each sum to a smaller scale with more decimals.
  for (double base : {1125899906842624.0, 4503599627370496.0, 1e14, 1e12}) {
    for (double delta : {-1.5, -0.5, -0.25, -0.125, 0.0, 0.125, 0.25, 0.5, 1.5}) {
      values.push_back(base + delta);
      values.push_back((base + delta) / 1000);
    }
  }
  std::mt19937_64 bits(20261216);
  for (int i = 0; i < 20000; ++i) {
    // Random bits reach all exponents, and those that form infinity or NaN are skipped. The same
    // draw also yields a number of thousandths from 0 to 99999.999, the kind of value with few
    // decimals that random bits hardly produce.
    const std::uint64_t b = bits();
    double d;
    std::memcpy(&d, &b, sizeof d);
    if (std::isfinite(d)) values.push_back(d);
    values.push_back(static_cast<double>(b % 100000000) / 1000);
  }
  for (double d : values) {
    char want[64];
    // to_chars writes no terminating NUL, so the string is built from the start and the returned
    // end. The shortest text of a double needs at most 24 characters, well within the 64.
    std::string expected(want, std::to_chars(want, want + sizeof want, d).ptr);
    // to_chars' own forms as this writer shows them: 1e20 for 1e+20, 1e-7
    // for 1e-07, 100.0 for 100
    if (const std::size_t e = expected.find('e'); e != std::string::npos) {
      // For "1e-07" the sign is stepped over and the zero removed, giving "1e-7"; for "1e+20" the
      // plus goes and "20" stays. The length test keeps the last exponent digit even if it is a
      // zero.
      std::size_t digits = e + 1;
      if (expected[digits] == '+') {
        expected.erase(digits, 1);
      } else if (expected[digits] == '-') {
        ++digits;
      }
      while (expected.size() - digits > 1 && expected[digits] == '0') expected.erase(digits, 1);
    } else if (expected.find('.') == std::string::npos) {
      expected += ".0";
    }
    char buf[json::double_text_size];
    // An assertion and not an expectation, so one systematic fault does not print hundreds of
    // thousands of failures.
    ASSERT_EQ(json::double_text(d, buf), expected) << d;
  }
}

// A float's text with an exponent written out in full, as a numeric prints
// the same value: every digit kept, none added but the zeros the exponent
// moves the point over.
TEST(json_value, plain_decimal_writes_the_exponent_out) {
  // The exponent moves the point over the digits given: 1.5e-07 shifts it seven places left to
  // 0.00000015, and 1.25e2 two places right, where it falls after the last digit and is dropped.
  // Zeros already written stay, as in 12.50, and -0e-3 keeps three decimals but loses its sign. A
  // plus sign and needless leading zeros go as well.
  const struct {
    std::string_view text, expected;
  } cases[] = {
      {"1.5e-07", "0.00000015"},
      {"-1.5e-07", "-0.00000015"},
      {"1e+20", "100000000000000000000"},
      {"1.25e2", "125"},
      {"1.234e1", "12.34"},
      {"-2.5E+3", "-2500"},
      {"7e-1", "0.7"},
      {"-0", "0"},
      {"-0e-3", "0.000"},
      {"12.50", "12.50"},
      {"0.001e3", "1"},
      {"+4e0", "4"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::plain_decimal(c.text), c.expected) << c.text;
}

TEST(json_value, number_classes) {
  auto n = [](std::string s) { return json::Number{std::move(s)}; };
  // The conversions go by the text and not the value: 1.0 and 1e2 are refused as integers though
  // both are whole. One past either type's maximum gives no value and does not wrap around.
  EXPECT_EQ(json::as_int64(n("9223372036854775807")), 9223372036854775807LL);
  EXPECT_EQ(json::as_int64(n("-9223372036854775808")), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(json::as_int64(n("-0")), 0);
  EXPECT_FALSE(json::as_int64(n("9223372036854775808")));
  EXPECT_FALSE(json::as_int64(n("1.0")));
  EXPECT_FALSE(json::as_int64(n("1e2")));
  EXPECT_EQ(json::as_uint64(n("9223372036854775808")), 9223372036854775808ULL);
  EXPECT_EQ(json::as_uint64(n("18446744073709551615")), 18446744073709551615ULL);
  EXPECT_FALSE(json::as_uint64(n("18446744073709551616")));
  EXPECT_FALSE(json::as_uint64(n("-1")));
  EXPECT_FALSE(json::as_uint64(n("5.0")));
  EXPECT_EQ(json::as_double(n("1e2")), 100.0);
  EXPECT_EQ(json::as_double(n("18446744073709551616")), 18446744073709551616.0);
  // Too small a number becomes 0, while too large a one, of either sign, gives no value.
  EXPECT_EQ(json::as_double(n("1e-400")), 0.0);
  EXPECT_FALSE(json::as_double(n("1e400")));
  EXPECT_FALSE(json::as_double(n("-1e400")));
  EXPECT_EQ(json::write(json::Value(std::int64_t{-42})), "-42");
  EXPECT_EQ(json::write(json::Value(std::uint64_t{18446744073709551615ULL})),
            "18446744073709551615");
}

TEST(json_value, find_and_kinds) {
  auto v = json::parse(R"({"a":null,"b":[1]})");
  ASSERT_TRUE(v.has_value());
  // A present member whose value is null gives a real pointer, and an absent key gives nullptr, so
  // the two can be told apart. Looking up a key in an array also gives nullptr.
  ASSERT_NE(v->find("a"), nullptr);
  EXPECT_TRUE(v->find("a")->is_null());
  EXPECT_EQ(v->find("c"), nullptr);
  EXPECT_EQ(v->find("b")->find("x"), nullptr);
  EXPECT_TRUE(v->find("b")->is_array());
  // The number 7 and the text 7 stay different values.
  EXPECT_FALSE(json::Value(json::Number{"7"}) == json::Value("7"));
}

}  // namespace
