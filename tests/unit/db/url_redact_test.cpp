#include "db/url_redact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(url_redact, masks_the_password_and_password_options) {
  struct Case {
    std::string_view name, url, redacted;
  };
  const Case cases[] = {
      {"user_and_password", "postgres://app:s3cret@db/shop", "postgres://app:***@db/shop"},
      {"bad_percent_sequence", "postgres://app:rd%@db/shop", "postgres://app:***@db/shop"},
      {"only_a_password", "postgresql://:pw@db:5432/shop", "postgresql://:***@db:5432/shop"},
      {"user_without_password", "postgres://app@db/shop", "postgres://app@db/shop"},
      {"empty_password", "postgres://app:@db/shop", "postgres://app:@db/shop"},
      {"no_user_info", "postgres://db:5432/shop?sslmode=require",
       "postgres://db:5432/shop?sslmode=require"},
      // Written loosely: the password holds "@", "/", "?" or "#" unencoded.
      {"at_sign_in_password", "postgres://app:p@ss@db/shop", "postgres://app:***@db/shop"},
      {"slash_in_password", "postgres://app:pa/ss@db/shop", "postgres://app:***@db/shop"},
      {"question_mark_in_password", "mysql://app:a?b#c@db:3306/shop?ssl-mode=REQUIRED",
       "mysql://app:***@db:3306/shop?ssl-mode=REQUIRED"},
      {"no_slashes", "postgres:app:s3cret@db/shop", "postgres:app:***@db/shop"},
      {"password_option", "postgres://db/shop?sslmode=require&password=s3cret&x=1",
       "postgres://db/shop?sslmode=require&password=***&x=1"},
      {"option_names_any_case", "mysql://db/shop?PASSWORD=a&sslpassword=b&pwd=c&passfile=/p",
       "mysql://db/shop?PASSWORD=***&sslpassword=***&pwd=***&passfile=/p"},
      {"option_with_at_sign", "postgres://db/shop?password=se@cret",
       "postgres://db/shop?password=***"},
      {"key_value_words", "host=db password=s3cret user=app", "host=db password=*** user=app"},
      {"quoted_key_value", "host=db password = 'se cr\\'et' user=app",
       "host=db password = *** user=app"},
      {"sqlite_path", "sqlite:///var/lib/shop.db?mode=ro", "sqlite:///var/lib/shop.db?mode=ro"},
      {"sqlite_memory", "sqlite::memory:", "sqlite::memory:"},
      {"sqlite_at_in_path", "sqlite:///srv/a@b.db", "sqlite:///srv/a@b.db"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(db::redact_url(tc.url), tc.redacted);
  }
}

TEST(url_redact, secrets_say_what_they_are) {
  const std::string_view url = "postgres://app:pw@db/shop?sslpassword=key";
  const auto secrets = db::url_secrets(url);
  ASSERT_EQ(secrets.size(), 2u);
  EXPECT_EQ(url.substr(secrets[0].begin, secrets[0].end - secrets[0].begin), "pw");
  EXPECT_TRUE(secrets[0].user_info);
  EXPECT_EQ(url.substr(secrets[1].begin, secrets[1].end - secrets[1].begin), "key");
  EXPECT_FALSE(secrets[1].user_info);
  EXPECT_EQ(secrets[1].name, "sslpassword");
}

TEST(url_redact, messages_keep_no_piece_of_a_secret) {
  struct Case {
    std::string_view name, url, message, safe;
  };
  const Case cases[] = {
      {"fragment_in_quotes", "postgres://app:rd%@db/shop",
       R"(invalid percent-encoded token: "rd%")", R"(invalid percent-encoded token: "***")"},
      {"url_repeated", "postgres://app:s3cret@db:x/shop",
       R"(unexpected character "x" at position 24 in URI (expected ":" or "/"): "postgres://app:s3cret@db:x/shop")",
       R"(unexpected character "x" at position 24 in URI (expected ":" or "/"): "postgres://app:***@db:x/shop")"},
      // A quoted part of the URL keeps what is not secret.
      {"part_of_the_url", "postgres:app:s3cret@db/shop?sslmode=require",
       R"(missing "=" after "postgres:app:s3cret@db/shop?sslmode" in connection info string)",
       R"(missing "=" after "postgres:app:***@db/shop?sslmode" in connection info string)"},
      // A loosely written password read by the client as a port and a path.
      {"read_as_other_parts", "postgres://app:pa/ss@db/shop",
       R"(invalid integer value "pa" for connection option "port")",
       R"(invalid integer value "***" for connection option "port")"},
      {"decoded_in_quotes", "postgres://db/shop?password=a%20long%20one",
       R"(the value "a long one" was refused)", R"(the value "***" was refused)"},
      {"single_quotes", "mysql://app:hunter22@db/shop", "Access denied for 'hunter22'@'db'",
       "Access denied for '***'@'db'"},
      {"unquoted", "mysql://app:hunter22@db/shop", "bad password hunter22 given",
       "bad password *** given"},
      {"unquoted_decoded", "mysql://app:hunter%2022@db/shop", "bad password hunter 22 given",
       "bad password *** given"},
      {"nothing_secret", "postgres://app:s3cret@db/shop",
       R"(connection to server at "db" (10.0.0.1), port 5432 failed: FATAL:  database "shop" does not exist)",
       R"(connection to server at "db" (10.0.0.1), port 5432 failed: FATAL:  database "shop" does not exist)"},
      {"no_secrets_at_all", "sqlite:x.db?mode=rwx", "invalid sqlite URL: unknown mode rwx",
       "invalid sqlite URL: unknown mode rwx"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(db::redact_message(tc.message, tc.url), tc.safe);
  }
}

// Whatever a message holds, no two consecutive bytes of the password are
// left in it: the message repeats the URL, pieces of the password in and
// out of quotes, and the password decoded.
TEST(url_redact, no_two_bytes_of_the_password_survive) {
  const std::string password = "Kx7%Zq";
  const std::string url = "postgres://app:" + password + "@db/shop";
  const std::string message = "\"" + url + "\" \"Kx7\" \"%Zq\" \"x7%Z\" \"" + password + "\" " +
                              password + " '" + password + "'";
  const std::string safe = db::redact_message(message, url);
  for (std::size_t i = 0; i + 2 <= password.size(); ++i) {
    EXPECT_EQ(safe.find(password.substr(i, 2)), std::string::npos)
        << password.substr(i, 2) << " in " << safe;
  }
}

}  // namespace
