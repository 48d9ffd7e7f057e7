#include "json/escape.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/value.hpp"

namespace {

// Every byte value at every place in and around the eight-byte words the
// scan reads: only control characters, quotes and backslashes make a string
// need escapes, and a byte at 0x80 or above never does.
TEST(escape, plain_string_for_every_byte_anywhere) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool plain = b >= 0x20 && c != '"' && c != '\\';
    for (std::size_t at = 0; at < 19; ++at) {
      std::string s(19, 'a');
      s[at] = c;
      ASSERT_EQ(json::plain_string(s), plain) << "byte " << b << " at " << at;
      // next to high bytes, whose borrow must not hide or invent a match
      std::string high(19, '\xff');
      high[at] = c;
      ASSERT_EQ(json::plain_string(high), plain) << "byte " << b << " at " << at << " in 0xff";
    }
  }
  EXPECT_TRUE(json::plain_string(""));
}

// The compact text of a string written as a JSON string's inside: what the
// pretty text of an answer holds. Quotes and backslashes anywhere, runs of
// them, and long plain stretches between.
TEST(escape, append_escaped_doubles_quotes_and_backslashes) {
  struct Case {
    std::string_view name, text, escaped;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"plain", "{\"a\":1}", "{\\\"a\\\":1}"},
      {"escape_in_string", R"("a\"b\\")", R"(\"a\\\"b\\\\\")"},
      {"long_plain_runs", "\"0123456789abcdefghij\\n0123456789\"",
       "\\\"0123456789abcdefghij\\\\n0123456789\\\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string out = "kept:";
    json::append_escaped(out, tc.text);
    EXPECT_EQ(out, "kept:" + std::string(tc.escaped));
  }
  for (std::size_t at = 0; at < 19; ++at) {
    for (char c : {'"', '\\'}) {
      std::string text(19, 'x');
      text[at] = c;
      std::string out;
      json::append_escaped(out, text);
      EXPECT_EQ(out, std::string(at, 'x') + '\\' + c + std::string(18 - at, 'x')) << at;
    }
  }
}

// The tree writer's strings take the same scan: plain ones are copied whole,
// the rest escaped a byte at a time.
TEST(escape, written_strings) {
  const std::string long_plain(40, 'p');
  EXPECT_EQ(json::write(json::Value(long_plain)), '"' + long_plain + '"');
  EXPECT_EQ(json::write(json::Value(long_plain + "\x01" + "\"")),
            '"' + long_plain + "\\u0001\\\"\"");
}

}  // namespace
