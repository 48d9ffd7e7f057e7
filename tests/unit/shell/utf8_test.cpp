/*
 * Checks UTF-8 validation on whole strings and at shifted positions, then the quoted form that
 * debug output gives to plain, special and malformed text.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(utf8, validation) {
  struct Case {
    std::string_view name, bytes;
    bool valid;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"ascii", "hello", true},
      {"two_byte", "\xc3\xbc", true},
      {"three_byte", "\xe2\x82\xac", true},
      {"four_byte", "\xf0\x9f\x98\x80", true},
      {"max_code_point", "\xf4\x8f\xbf\xbf", true},
      {"lone_continuation", "\x80", false},
      {"truncated", "\xe2\x82", false},
      {"overlong_slash", "\xc0\xaf", false},
      {"overlong_three", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above_max", "\xf4\x90\x80\x80", false},
      {"latin1", "\xfc", false},
      {"bad_second_byte", "\xc3\x28", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(text::is_utf8(tc.bytes), tc.valid);
    // ASCII around it changes nothing, wherever the bytes fall in the
    // eight-byte words the scan reads
    for (std::size_t before = 0; before <= 17; ++before) {
      // Padding cannot repair a bad case: after "truncated", the 'z' is no continuation byte, so
      // e2 82 stays incomplete.
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string text =
            std::string(before, 'a') + std::string(tc.bytes) + std::string(after, 'z');
        EXPECT_EQ(text::is_utf8(text), tc.valid) << before << " before, " << after << " after";
      }
    }
  }
}

TEST(utf8, debug_quote) {
  // In these raw strings the outer parentheses are delimiters, so the quotes and backslashes
  // inside are expected output.
  EXPECT_EQ(text::debug_quote("plain"), R"("plain")");
  EXPECT_EQ(text::debug_quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(text::debug_quote("tab\there\n"), R"("tab\there\n")");
  // Bytes that form no valid sequence are escaped singly as \xFF and \x80, while the complete pair
  // c3 bc passes through as ü.
  EXPECT_EQ(text::debug_quote("\xff\xc3\xbc"
                              "x\x80"),
            R"("\xFFüx\x80")");
  // U+0001 is valid UTF-8, so it takes the code point form, not the byte form.
  EXPECT_EQ(text::debug_quote("\x01"), R"("\u{1}")");
}

}  // namespace
