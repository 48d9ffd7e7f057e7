#include "config/dotenv.hpp"

#include <gtest/gtest.h>

#include "env_fixture.hpp"

namespace {

using dotenv = EnvFixture;

TEST_F(dotenv, value_syntax) {
  struct Case {
    std::string_view name, text;
    std::optional<std::string> expected;  // value of QUARROW_T_A afterwards
  };
  set("QUARROW_T_B", "bee");
  const Case cases[] = {
      {"plain", "QUARROW_T_A=hello", "hello"},
      {"spaces_around_equals", "QUARROW_T_A = hello  ", "hello"},
      {"inner_spaces_kept", "QUARROW_T_A=hello world", "hello world"},
      {"empty", "QUARROW_T_A=", ""},
      {"export_prefix", "export QUARROW_T_A=x", "x"},
      {"comment_after_value", "QUARROW_T_A=x # note", "x"},
      {"hash_inside_value", "QUARROW_T_A=a#b", "a#b"},
      {"single_quoted_literal", "QUARROW_T_A='a $QUARROW_T_B \\n'", "a $QUARROW_T_B \\n"},
      {"double_quoted_escapes", R"(QUARROW_T_A="a\"b\\c\nd\$e")", "a\"b\\c\nd$e"},
      {"double_quoted_keeps_hash", "QUARROW_T_A=\"a # b\" # c", "a # b"},
      {"multi_line_double", "QUARROW_T_A=\"line1\nline2\"", "line1\nline2"},
      {"braced_substitution", "QUARROW_T_A=${QUARROW_T_B}s", "bees"},
      {"plain_substitution", "QUARROW_T_A=\"$QUARROW_T_B/x\"", "bee/x"},
      {"unset_substitution_is_empty", "QUARROW_T_A=[$QUARROW_T_C]", "[]"},
      {"lone_dollar", "QUARROW_T_A=5$", "5$"},
      {"crlf_line_end", "QUARROW_T_A=x\r\n", "x"},
      {"comment_and_blank_lines", "# top\n\n   \nQUARROW_T_A=y\n", "y"},
      {"unterminated_double_quote", "QUARROW_T_A=\"abc", std::nullopt},
      {"unterminated_single_quote", "QUARROW_T_A='abc", std::nullopt},
      {"text_after_closing_quote", "QUARROW_T_A=\"a\"b", std::nullopt},
      {"unterminated_brace", "QUARROW_T_A=${QUARROW_T_B", std::nullopt},
      {"missing_equals", "QUARROW_T_A hello", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ::unsetenv("QUARROW_T_A");
    const bool complete = config::apply_dotenv(tc.text);
    EXPECT_EQ(complete, tc.expected.has_value());
    EXPECT_EQ(get("QUARROW_T_A"), tc.expected);
  }
}

TEST_F(dotenv, never_overrides_and_stops_at_bad_line) {
  set("QUARROW_T_A", "from-env");
  const bool complete = config::apply_dotenv(
      "QUARROW_T_A=from-file\n"
      "QUARROW_T_B=one\n"
      "QUARROW_T_B=two\n"              // set by the line above: kept
      "QUARROW_T_C=${QUARROW_T_B}+\n"  // sees the value applied earlier
      "=no name\n"
      "QUARROW_T_D=after\n");
  EXPECT_FALSE(complete);
  EXPECT_EQ(get("QUARROW_T_A"), "from-env");
  EXPECT_EQ(get("QUARROW_T_B"), "one");
  EXPECT_EQ(get("QUARROW_T_C"), "one+");
  EXPECT_EQ(get("QUARROW_T_D"), std::nullopt);
}

TEST_F(dotenv, find_walks_up_to_the_first_file) {
  std::filesystem::create_directories(dir_ / "a" / "b" / ".env");  // a directory, not a file
  EXPECT_NE(config::find_dotenv(dir_ / "a" / "b"), std::optional(dir_ / "a" / "b" / ".env"));
  write_file(dir_ / "a" / ".env", "X=1\n");
  auto found = config::find_dotenv(dir_ / "a" / "b");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, dir_ / "a" / ".env");
}

TEST_F(dotenv, load_ignores_an_unreadable_setup) {
  // no .env anywhere below /tmp's temporary directory: nothing happens
  config::load_dotenv();
  EXPECT_EQ(get("QUARROW_T_A"), std::nullopt);
  write_file(dir_ / ".env", "QUARROW_T_A=loaded\n");
  config::load_dotenv();
  EXPECT_EQ(get("QUARROW_T_A"), "loaded");
}

}  // namespace
