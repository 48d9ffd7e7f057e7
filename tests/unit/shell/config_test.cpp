#include "config/config.hpp"

#include <gtest/gtest.h>

#include "env_fixture.hpp"

namespace {

TEST(parse_port, accepts_and_rejects) {
  struct Case {
    std::string_view name, input;
    int expected;  // -1: error
    std::string_view error;
  };
  const Case cases[] = {
      {"plain", "8080", 8080, ""},
      {"plus_sign", "+8080", 8080, ""},
      {"zero", "0", 0, ""},
      {"max", "65535", 65535, ""},
      {"leading_zeros", "0080", 80, ""},
      {"empty", "", -1, "cannot parse integer from empty string"},
      {"lone_plus", "+", -1, "invalid digit found in string"},
      {"lone_minus", "-", -1, "invalid digit found in string"},
      {"negative", "-1", -1, "invalid digit found in string"},
      {"leading_space", " 8080", -1, "invalid digit found in string"},
      {"trailing_space", "8080 ", -1, "invalid digit found in string"},
      {"trailing_letter", "80a", -1, "invalid digit found in string"},
      {"double_plus", "++80", -1, "invalid digit found in string"},
      {"too_large", "65536", -1, "number too large to fit in target type"},
      {"far_too_large", "99999999999999999999", -1, "number too large to fit in target type"},
      // overflow is noticed before the bad character is reached
      {"overflow_then_letter", "999999a", -1, "number too large to fit in target type"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = config::parse_port(tc.input);
    if (tc.expected >= 0) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, tc.expected);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, tc.error);
    }
  }
}

TEST(parse_ip, accepts_addresses_only) {
  struct Case {
    std::string_view name, input;
    bool ok;
    std::string_view shown;  // ip() of the result
  };
  const Case cases[] = {
      {"loopback", "127.0.0.1", true, "127.0.0.1"},
      {"any_v4", "0.0.0.0", true, "0.0.0.0"},
      {"any_v6", "::", true, "::"},
      {"loopback_v6", "::1", true, "::1"},
      {"full_v6", "2001:db8:0:0:0:0:0:1", true, "2001:db8::1"},
      {"mapped_v4", "::ffff:10.0.0.1", true, "::ffff:10.0.0.1"},
      {"host_name", "localhost", false, ""},
      {"bracketed", "[::1]", false, ""},
      {"octet_too_big", "10.0.0.256", false, ""},
      {"with_port", "127.0.0.1:80", false, ""},
      {"zone", "fe80::1%eth0", false, ""},
      {"empty", "", false, ""},
      {"three_parts", "10.0.1", false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = config::parse_ip(tc.input);
    ASSERT_EQ(r.has_value(), tc.ok);
    if (r) {
      EXPECT_EQ(r->ip(), tc.shown);
    }
  }
}

TEST(socket_address, text_form) {
  auto v4 = *config::parse_ip("10.1.2.3");
  v4.port = 0;
  EXPECT_EQ(v4.to_string(), "10.1.2.3:0");
  auto v6 = *config::parse_ip("::1");
  v6.port = 8787;
  EXPECT_EQ(v6.to_string(), "[::1]:8787");
  EXPECT_EQ(config::SocketAddress{}.to_string(), "127.0.0.1:8787");
}

using config_from_env = EnvFixture;

TEST_F(config_from_env, defaults_with_only_database_url) {
  set("DATABASE_URL", "sqlite::memory:");
  auto c = config::Config::from_env();
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->bind_address.to_string(), "127.0.0.1:8787");
  EXPECT_EQ(c->database_url, "sqlite::memory:");
  EXPECT_EQ(c->log_level, "info");
  EXPECT_FALSE(c->basic_auth_username.has_value());
  EXPECT_FALSE(c->basic_auth_password.has_value());
}

TEST_F(config_from_env, reads_every_variable) {
  set("DATABASE_URL", "postgresql://u@h/db");
  set("PORT", "+9000");
  set("HOST", "::");
  set("LOG_LEVEL", "");
  set("BASIC_AUTH_USERNAME", "");
  set("BASIC_AUTH_PASSWORD", " p w ");
  auto c = config::Config::from_env();
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->bind_address.to_string(), "[::]:9000");
  EXPECT_EQ(c->log_level, "");
  EXPECT_EQ(c->basic_auth_username, std::optional<std::string>(""));
  EXPECT_EQ(c->basic_auth_password, std::optional<std::string>(" p w "));
}

TEST_F(config_from_env, unparsable_host_falls_back_silently) {
  set("DATABASE_URL", "mysql://x");
  for (const char* host : {"localhost", "[::1]", "10.0.0.256", ""}) {
    SCOPED_TRACE(host);
    set("HOST", host);
    auto c = config::Config::from_env();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->bind_address.to_string(), "127.0.0.1:8787");
  }
}

TEST_F(config_from_env, errors_and_their_causes) {
  struct Case {
    std::string_view name;
    std::optional<std::string> port, url;
    std::string_view message, cause;  // empty cause: none
  };
  const Case cases[] = {
      {"bad_port", "abc", "sqlite::memory:", "PORT must be a valid TCP port",
       "invalid digit found in string"},
      {"empty_port", "", "sqlite::memory:", "PORT must be a valid TCP port",
       "cannot parse integer from empty string"},
      {"large_port", "65536", "sqlite::memory:", "PORT must be a valid TCP port",
       "number too large to fit in target type"},
      // the port is checked first
      {"bad_port_and_no_url", "-1", std::nullopt, "PORT must be a valid TCP port",
       "invalid digit found in string"},
      {"missing_url", std::nullopt, std::nullopt, "DATABASE_URL is required",
       "environment variable not found"},
      {"empty_url", std::nullopt, "",
       "DATABASE_URL must use sqlite://, postgres://, postgresql:// or mysql://", ""},
      {"upper_case_scheme", std::nullopt, "SQLITE://x",
       "DATABASE_URL must use sqlite://, postgres://, postgresql:// or mysql://", ""},
      {"mariadb", std::nullopt, "mariadb://x",
       "DATABASE_URL must use sqlite://, postgres://, postgresql:// or mysql://", ""},
      {"leading_space", std::nullopt, " sqlite::memory:",
       "DATABASE_URL must use sqlite://, postgres://, postgresql:// or mysql://", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ::unsetenv("PORT");
    ::unsetenv("DATABASE_URL");
    if (tc.port) set("PORT", *tc.port);
    if (tc.url) set("DATABASE_URL", *tc.url);
    auto c = config::Config::from_env();
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message, tc.message);
    if (tc.cause.empty()) {
      EXPECT_EQ(c.error().cause, nullptr);
    } else {
      ASSERT_NE(c.error().cause, nullptr);
      EXPECT_EQ(c.error().cause->message, tc.cause);
      EXPECT_EQ(c.error().cause->cause, nullptr);
    }
  }
}

TEST_F(config_from_env, accepted_schemes) {
  for (const char* url : {"sqlite::memory:", "sqlite:///tmp/x.db", "postgres://h/d",
                          "postgresql://h/d", "mysql://h/d"}) {
    SCOPED_TRACE(url);
    set("DATABASE_URL", url);
    auto c = config::Config::from_env();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->database_url, url);
  }
}

TEST_F(config_from_env, non_utf8_values_count_as_unset) {
  set("DATABASE_URL", "sqlite::memory:");
  set("PORT", "80\xff");
  set("LOG_LEVEL", "debug\xc3");
  set("BASIC_AUTH_USERNAME", "\xfe");
  set("HOST", "0.0.0.0\x80");
  auto c = config::Config::from_env();
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->bind_address.to_string(), "127.0.0.1:8787");
  EXPECT_EQ(c->log_level, "info");
  EXPECT_FALSE(c->basic_auth_username.has_value());

  // The value is quoted with its bad bytes escaped and its secrets masked.
  struct Case {
    std::string_view name, url, shown;
  };
  const Case cases[] = {
      {"quotes_escaped", "sqlite:\xff\"x\"", R"("sqlite:\xFF\"x\"")"},
      {"password", "postgres://app:s3cret@db/sh\xffop", R"("postgres://app:***@db/sh\xFFop")"},
      {"bad_byte_in_password",
       "postgresql://app:s3\xfe"
       "cret@db/x",
       R"("postgresql://app:***@db/x")"},
      {"password_option", "mysql://app@db/x?password=s3cret&ssl-mode=\xc3",
       R"("mysql://app@db/x?password=***&ssl-mode=\xC3")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    set("DATABASE_URL", std::string(tc.url));
    c = config::Config::from_env();
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message, "DATABASE_URL is required");
    ASSERT_NE(c.error().cause, nullptr);
    EXPECT_EQ(c.error().cause->message,
              "environment variable was not valid unicode: " + std::string(tc.shown));
    EXPECT_EQ(c.error().cause->message.find("s3"), std::string::npos);
  }
}

TEST_F(config_from_env, dotenv_fills_unset_variables_only) {
  write_file(dir_ / ".env", "DATABASE_URL=sqlite::memory:\nPORT=9001\nLOG_LEVEL=debug\n");
  set("PORT", "9002");
  auto c = config::Config::from_env();
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->database_url, "sqlite::memory:");
  EXPECT_EQ(c->bind_address.port, 9002);  // the real environment wins
  EXPECT_EQ(c->log_level, "debug");
}

TEST_F(config_from_env, dotenv_found_in_a_parent_directory) {
  write_file(dir_ / ".env", "DATABASE_URL=mysql://parent\n");
  std::filesystem::create_directories(dir_ / "a" / "b");
  std::filesystem::current_path(dir_ / "a" / "b");
  auto c = config::Config::from_env();
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->database_url, "mysql://parent");
}

TEST_F(config_from_env, nearest_dotenv_wins) {
  write_file(dir_ / ".env", "DATABASE_URL=mysql://parent\nLOG_LEVEL=warn\n");
  write_file(dir_ / "a" / ".env", "DATABASE_URL=sqlite://child\n");
  std::filesystem::current_path(dir_ / "a");
  auto c = config::Config::from_env();
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->database_url, "sqlite://child");
  EXPECT_EQ(c->log_level, "info");  // the parent file is not read at all
}

TEST_F(config_from_env, bad_dotenv_line_keeps_earlier_pairs) {
  write_file(dir_ / ".env",
             "DATABASE_URL=sqlite::memory:\nLOG_LEVEL=trace\nthis line is bad\nPORT=1234\n");
  auto c = config::Config::from_env();
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->log_level, "trace");
  EXPECT_EQ(c->bind_address.port, 8787);
}

}  // namespace
