#include "db/mysql_url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "db/database.hpp"

namespace {

TEST(mysql_url, reads_every_part) {
  using db::mysql::ConnectOptions;
  using db::mysql::SslMode;
  struct Case {
    std::string_view name;
    std::string url;
    ConnectOptions expected;
  };
  auto with = [](auto change) {
    ConnectOptions o;
    change(o);
    return o;
  };
  const Case cases[] = {
      {"full", "mysql://ann:s3cret@db.example:3307/shop", with([](ConnectOptions& o) {
         o.user = "ann";
         o.password = "s3cret";
         o.host = "db.example";
         o.port = 3307;
         o.database = "shop";
       })},
      {"defaults", "mysql://", ConnectOptions{}},
      {"scheme_only", "mysql:", ConnectOptions{}},
      {"percent_decoding", "mysql://a%40b:p%3Aw%2F%25@h/my%20db", with([](ConnectOptions& o) {
         o.user = "a@b";
         o.password = "p:w/%";
         o.host = "h";
         o.database = "my db";
       })},
      {"ipv6", "mysql://u@[::1]:4000", with([](ConnectOptions& o) {
         o.user = "u";
         o.host = "::1";
         o.port = 4000;
       })},
      {"options",
       "mysql://u@h/d?ssl-mode=VERIFY_IDENTITY&ssl-ca=/etc/ca.pem&charset=latin1&socket=/run/"
       "m.sock&x=1",
       with([](ConnectOptions& o) {
         o.user = "u";
         o.host = "h";
         o.database = "d";
         o.ssl_mode = SslMode::VerifyIdentity;
         o.ssl_ca = "/etc/ca.pem";
         o.charset = "latin1";
         o.socket = "/run/m.sock";
       })},
      {"empty_port", "mysql://h:/d", with([](ConnectOptions& o) {
         o.host = "h";
         o.database = "d";
       })},
      {"ssl_disabled_lower_case", "mysql://h?ssl-mode=disabled", with([](ConnectOptions& o) {
         o.host = "h";
         o.ssl_mode = SslMode::Disabled;
       })},
      // an empty query before a fragment: Boost.URL 1.81 read past the text
      {"empty_query_then_fragment", "mysql://h/d?#x", with([](ConnectOptions& o) {
         o.host = "h";
         o.database = "d";
       })},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto o = db::mysql::parse_url(tc.url);
    ASSERT_TRUE(o.has_value()) << o.error().message;
    EXPECT_EQ(*o, tc.expected);
  }
}

TEST(mysql_url, refuses_what_it_cannot_use) {
  struct Case {
    std::string_view name;
    std::string url;
    std::string expected;
  };
  const Case cases[] = {
      {"port_not_number", "mysql://h:abc/d", "invalid port in database URL"},
      {"port_too_big", "mysql://h:70000/d", "invalid port in database URL: 70000"},
      {"ssl_mode", "mysql://h/d?ssl-mode=sometimes", "invalid ssl-mode in database URL: sometimes"},
      {"bad_escape", "mysql://h/d%zz", "invalid database URL"},
      {"other_scheme", "postgres://h/d", "invalid database URL: scheme must be mysql"},
      // the client library would cut these values at the NUL
      {"nul_in_password", "mysql://u:p%00x@h/d", "invalid database URL: NUL in the password"},
      {"nul_in_user", "mysql://u%00x:p@h/d", "invalid database URL: NUL in the user name"},
      {"nul_in_host", "mysql://h%00x/d", "invalid database URL: NUL in the host"},
      {"nul_in_database", "mysql://h/d%00x", "invalid database URL: NUL in the database name"},
      {"nul_in_socket", "mysql://h/d?socket=/run/m%00.sock",
       "invalid database URL: NUL in the socket"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto o = db::mysql::parse_url(tc.url);
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().message.substr(0, tc.expected.size()), tc.expected) << o.error().message;
    if (tc.url.starts_with("mysql:")) {
      auto db = db::Database::connect(tc.url);
      ASSERT_FALSE(db.has_value());
      EXPECT_EQ(db.error().message, o.error().message);
    }
  }
}

}  // namespace
