#include "db/mysql/mysql_url.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"

namespace {

using db::mysql::ConnectOptions;
using db::mysql::SslMode;

template <class Change>
ConnectOptions with(Change change) {
  ConnectOptions o;
  change(o);
  return o;
}

TEST(mysql_url, reads_every_part) {
  struct Case {
    std::string_view name;
    std::string url;
    ConnectOptions expected;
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
       "mysql://u@localhost/d?ssl-mode=VERIFY_IDENTITY&ssl-ca=/etc/ca.pem&charset=latin1&socket=/"
       "run/m.sock",
       with([](ConnectOptions& o) {
         o.user = "u";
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

// Every option under each of its spellings, with the value as written: a
// "+" is a plus, %2B too, and %20 a space.
TEST(mysql_url, reads_every_option) {
  struct Case {
    std::string_view name;
    std::string query;
    ConnectOptions expected;
  };
  const Case cases[] = {
      {"socket", "socket=/run/my+1.sock",
       with([](ConnectOptions& o) { o.socket = "/run/my+1.sock"; })},
      {"unix_socket", "unix_socket=/run/my%2B1%20x.sock",
       with([](ConnectOptions& o) { o.socket = "/run/my+1 x.sock"; })},
      {"unix-socket", "unix-socket=/run/m.sock",
       with([](ConnectOptions& o) { o.socket = "/run/m.sock"; })},
      {"ca_alone_verifies_the_chain", "ssl-ca=/etc/ssl/ca+1.pem", with([](ConnectOptions& o) {
         o.ssl_mode = SslMode::VerifyCa;
         o.ssl_ca = "/etc/ssl/ca+1.pem";
       })},
      {"capath_alone_verifies_the_chain", "ssl_capath=/etc/ssl/certs", with([](ConnectOptions& o) {
         o.ssl_mode = SslMode::VerifyCa;
         o.ssl_capath = "/etc/ssl/certs";
       })},
      {"ca_with_identity", "ssl-ca=/ca.pem&ssl_mode=VERIFY_IDENTITY", with([](ConnectOptions& o) {
         o.ssl_mode = SslMode::VerifyIdentity;
         o.ssl_ca = "/ca.pem";
       })},
      {"identity_with_the_system_cas", "sslmode=verify_identity",
       with([](ConnectOptions& o) { o.ssl_mode = SslMode::VerifyIdentity; })},
      {"revocation_lists", "ssl-ca=/ca.pem&ssl-crl=/crl.pem&ssl-crlpath=/crls",
       with([](ConnectOptions& o) {
         o.ssl_mode = SslMode::VerifyCa;
         o.ssl_ca = "/ca.pem";
         o.ssl_crl = "/crl.pem";
         o.ssl_crlpath = "/crls";
       })},
      {"client_certificate", "ssl-mode=REQUIRED&ssl-cert=/c.pem&ssl-key=/c.key",
       with([](ConnectOptions& o) {
         o.ssl_mode = SslMode::Required;
         o.ssl_cert = "/c.pem";
         o.ssl_key = "/c.key";
       })},
      // the key may sit in the certificate's file
      {"certificate_and_key_in_one_file", "ssl-cert=/both.pem",
       with([](ConnectOptions& o) { o.ssl_cert = "/both.pem"; })},
      {"cipher_and_versions",
       "ssl-mode=REQUIRED&ssl-cipher=ECDHE-RSA-AES128-GCM-SHA256:TLS_AES_128_GCM_SHA256&tls_"
       "version=TLSv1.2,TLSv1.3",
       with([](ConnectOptions& o) {
         o.ssl_mode = SslMode::Required;
         o.ssl_cipher = "ECDHE-RSA-AES128-GCM-SHA256:TLS_AES_128_GCM_SHA256";
         o.tls_version = "TLSv1.2,TLSv1.3";
       })},
      {"connect_timeout", "connect_timeout=3",
       with([](ConnectOptions& o) { o.connect_timeout = 3; })},
      {"connect_timeout_none", "connect-timeout=0",
       with([](ConnectOptions& o) { o.connect_timeout = 0; })},
      {"default_character_set", "default-character-set=latin1",
       with([](ConnectOptions& o) { o.charset = "latin1"; })},
      {"init_command", "init-command=SET%20SESSION%20TRANSACTION%20READ%20ONLY",
       with([](ConnectOptions& o) { o.init_command = "SET SESSION TRANSACTION READ ONLY"; })},
      {"init_command_with_plus_and_equals", "init_command=SET%20SESSION%20max_statement_time=1+1",
       with([](ConnectOptions& o) { o.init_command = "SET SESSION max_statement_time=1+1"; })},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto o = db::mysql::parse_url("mysql://?" + tc.query);
    ASSERT_TRUE(o.has_value()) << o.error().message;
    EXPECT_EQ(*o, tc.expected);
  }
}

// Nothing a URL says is dropped: an option is honoured or the URL refused,
// with the option named.
TEST(mysql_url, refuses_what_it_cannot_use) {
  const std::string known =
      " (known options: charset, connect-timeout, default-character-set, init-command, socket, "
      "ssl-ca, ssl-capath, ssl-cert, ssl-cipher, ssl-crl, ssl-crlpath, ssl-key, ssl-mode, "
      "tls-version, unix-socket)";
  const std::string tls_hint =
      "; TLS is asked for with ssl-mode=REQUIRED, VERIFY_CA or VERIFY_IDENTITY";
  struct Case {
    std::string_view name;
    std::string url;
    std::string expected;  // the whole message
  };
  const Case cases[] = {
      // the structure
      {"port_not_number", "mysql://h:abc/d",
       "invalid database URL mysql://h:abc/d: the port must be a number from 1 to 65535"},
      {"port_too_big", "mysql://h:70000/d",
       "invalid database URL mysql://h:70000/d: the port must be a number from 1 to 65535"},
      {"bad_escape_in_database", "mysql://h/d%zz",
       "invalid database URL mysql://h/d%zz: bad percent-encoding in the database name"},
      {"space_in_host", "mysql://u:p@my host/d",
       "invalid database URL mysql://u:***@my host/d: a character that must be percent-encoded in "
       "the host"},
      {"bad_escape_in_value", "mysql://h/d?ssl-ca=/a%2",
       "invalid database URL mysql://h/d?ssl-ca=/a%2: bad percent-encoding in the value of ssl-ca"},
      {"other_scheme", "postgres://h/d",
       "invalid database URL postgres://h/d: the scheme must be mysql"},
      // the client library would cut these values at the NUL
      {"nul_in_password", "mysql://u:p%00x@h/d", "invalid database URL: NUL in the password"},
      {"nul_in_user", "mysql://u%00x:p@h/d", "invalid database URL: NUL in the user name"},
      {"nul_in_host", "mysql://h%00x/d", "invalid database URL: NUL in the host"},
      {"nul_in_database", "mysql://h/d%00x", "invalid database URL: NUL in the database name"},
      {"nul_in_socket", "mysql://localhost/d?socket=/run/m%00.sock",
       "invalid database URL: NUL in the socket"},
      {"nul_in_init_command", "mysql://h/d?init-command=SET%00x",
       "invalid database URL: NUL in the init-command"},
      // options other clients take, or nobody does
      {"ssl_true", "mysql://h/d?ssl=true",
       "invalid database URL: unknown option ssl" + tls_hint + known},
      {"tls_true", "mysql://h/d?tls=true",
       "invalid database URL: unknown option tls" + tls_hint + known},
      {"use_ssl", "mysql://h/d?useSSL=true&requireSSL=true",
       "invalid database URL: unknown option useSSL" + tls_hint + known},
      {"verify_server_cert", "mysql://h/d?ssl-verify-server-cert=true",
       "invalid database URL: unknown option ssl-verify-server-cert; the server's certificate and "
       "host name are verified with ssl-mode=VERIFY_IDENTITY (the certificate alone with "
       "ssl-mode=VERIFY_CA)" +
           known},
      {"sslca", "mysql://h/d?sslca=/ca.pem",
       "invalid database URL: unknown option sslca; did you mean ssl-ca?" + known},
      {"upper_case", "mysql://h/d?SSL-MODE=REQUIRED",
       "invalid database URL: unknown option SSL-MODE; did you mean ssl-mode?" + known},
      {"no_such_option", "mysql://h/d?no-such-option=1",
       "invalid database URL: unknown option no-such-option" + known},
      {"unnamed", "mysql://h/d?=1", "invalid database URL: an option without a name"},
      // one value per option, whichever spelling
      {"repeated", "mysql://h/d?ssl-mode=VERIFY_IDENTITY&ssl-mode=DISABLED",
       "invalid database URL: option ssl-mode given twice"},
      {"repeated_under_two_spellings", "mysql://h/d?socket=/a&unix_socket=/b",
       "invalid database URL: option socket given twice"},
      // values
      {"ssl_mode", "mysql://h/d?ssl-mode=sometimes",
       "invalid ssl-mode in database URL: sometimes (expected DISABLED, PREFERRED, REQUIRED, "
       "VERIFY_CA or VERIFY_IDENTITY)"},
      {"no_value", "mysql://h/d?ssl-ca", "invalid database URL: option ssl-ca needs a value"},
      {"empty_value", "mysql://h/d?charset=", "invalid database URL: option charset needs a value"},
      {"tls_version", "mysql://h/d?tls-version=TLSv9",
       "invalid tls-version in database URL: TLSv9 (expected TLSv1.2, TLSv1.3 or several of "
       "TLSv1.0 to TLSv1.3 separated by commas)"},
      {"tls_version_list", "mysql://h/d?tls-version=TLSv1.2,,TLSv1.3",
       "invalid tls-version in database URL: TLSv1.2,,TLSv1.3 (expected TLSv1.2, TLSv1.3 or "
       "several of TLSv1.0 to TLSv1.3 separated by commas)"},
      {"connect_timeout", "mysql://h/d?connect-timeout=2.5",
       "invalid connect-timeout in database URL: 2.5 (expected whole seconds)"},
      {"connect_timeout_negative", "mysql://h/d?connect-timeout=-1",
       "invalid connect-timeout in database URL: -1 (expected whole seconds)"},
      // options that contradict the mode or each other
      {"ca_with_required", "mysql://h/d?ssl-mode=REQUIRED&ssl-ca=/ca.pem",
       "invalid database URL: ssl-ca serves to verify the server's certificate, which "
       "ssl-mode=VERIFY_CA or VERIFY_IDENTITY does; ssl-mode=REQUIRED does not verify it"},
      {"crl_without_verifying", "mysql://h/d?ssl-crl=/crl.pem",
       "invalid database URL: ssl-crl serves to verify the server's certificate, which "
       "ssl-mode=VERIFY_CA or VERIFY_IDENTITY does; the default ssl-mode=PREFERRED does not "
       "verify it"},
      {"capath_with_preferred", "mysql://h/d?ssl-capath=/certs&ssl-mode=PREFERRED",
       "invalid database URL: ssl-capath serves to verify the server's certificate, which "
       "ssl-mode=VERIFY_CA or VERIFY_IDENTITY does; ssl-mode=PREFERRED does not verify it"},
      {"cert_with_disabled", "mysql://h/d?ssl-mode=DISABLED&ssl-cert=/c.pem&ssl-key=/c.key",
       "invalid database URL: ssl-cert cannot be used with ssl-mode=DISABLED"},
      {"ca_with_disabled", "mysql://h/d?ssl-ca=/ca.pem&ssl-mode=DISABLED",
       "invalid database URL: ssl-ca cannot be used with ssl-mode=DISABLED"},
      {"verify_ca_without_ca", "mysql://h/d?ssl-mode=VERIFY_CA",
       "invalid database URL: ssl-mode=VERIFY_CA needs ssl-ca or ssl-capath, the CA that signed "
       "the server's certificate"},
      {"key_without_cert", "mysql://h/d?ssl-mode=REQUIRED&ssl-key=/c.key",
       "invalid database URL: ssl-key needs ssl-cert"},
      // the client library would go over TCP and leave the socket unused
      {"socket_with_a_host", "mysql://u@127.0.0.1/d?socket=/run/m.sock",
       "invalid database URL: with socket the connection goes through the socket file, and the "
       "host 127.0.0.1 would not be used; give localhost as the host, or none "
       "(mysql://user:password@localhost/database?socket=...)"},
      {"socket_with_a_port", "mysql://u@localhost:3306/d?unix_socket=/run/m.sock",
       "invalid database URL: with socket the connection goes through the socket file, and the "
       "port 3306 would not be used; leave the port out"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto o = db::mysql::parse_url(tc.url);
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().message, tc.expected);
    if (tc.url.starts_with("mysql:")) {
      auto db = db::Database::connect(tc.url);
      ASSERT_FALSE(db.has_value());
      EXPECT_EQ(db.error().message, o.error().message);
    }
  }
}

// The list a refusal shows is the option table's names and aliases, each
// taken under the spelling it is listed by, and reported under the option's
// own name.
TEST(mysql_url, lists_the_options_it_takes) {
  std::vector<std::string_view> names;
  for (const db::mysql::UrlOption& opt : db::mysql::url_options()) {
    names.push_back(opt.name);
    for (std::string_view alias : opt.aliases) {
      if (!alias.empty()) names.push_back(alias);
    }
  }
  std::ranges::sort(names);
  std::string list;
  for (std::string_view name : names) list += (list.empty() ? "" : ", ") + std::string(name);
  EXPECT_EQ(db::mysql::known_options(), list);

  auto refused = db::mysql::parse_url("mysql://h/d?no-such-option=1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "invalid database URL: unknown option no-such-option (known options: " + list + ")");

  for (const db::mysql::UrlOption& opt : db::mysql::url_options()) {
    for (std::string_view name : names) {
      const bool same =
          name == opt.name || std::ranges::find(opt.aliases, name) != opt.aliases.end();
      if (!same) continue;
      SCOPED_TRACE(name);
      // Given twice under the same spelling: known, and named as the option.
      using db::mysql::ValueKind;
      const std::string value = opt.kind == ValueKind::SslMode       ? "REQUIRED"
                                : opt.kind == ValueKind::TlsVersions ? "TLSv1.2"
                                : opt.kind == ValueKind::Seconds     ? "1"
                                                                     : "a";
      const std::string option = std::string(name) + "=" + value;
      auto twice = db::mysql::parse_url("mysql://h/d?" + option + "&" + option);
      ASSERT_FALSE(twice.has_value());
      EXPECT_EQ(twice.error().message,
                "invalid database URL: option " + std::string(opt.name) + " given twice");
    }
  }
}

// A URL that does not parse is shown with its password replaced, and the
// message names the part that is wrong without quoting it. Passwords with
// characters that end the user-info early move parts of themselves into the
// host, port, path or query; none of it may show.
TEST(mysql_url, never_shows_the_password) {
  struct Case {
    std::string_view name;
    std::string url;
    std::string password;  // no piece of it may appear
    std::string expected;
  };
  const Case cases[] = {
      {"bad_escape", "mysql://app:s3cr%zzet@db/shop", "s3cr%zzet",
       "invalid database URL mysql://app:***@db/shop: bad percent-encoding in the password"},
      {"percent_at_the_end", "mysql://app:hunter%@db/shop", "hunter%",
       "invalid database URL mysql://app:***@db/shop: bad percent-encoding in the password"},
      {"space", "mysql://app:x9 q7z@db/shop", "x9 q7z",
       "invalid database URL mysql://app:***@db/shop: a character that must be percent-encoded "
       "in the password"},
      {"at_sign", "mysql://app:mail@home@db/shop", "mail@home",
       "invalid database URL mysql://app:***@db/shop: a character that must be percent-encoded "
       "in the password"},
      {"slash", "mysql://app:ab/cd@db/shop", "ab/cd",
       "invalid database URL mysql://app:***@db/shop: the port must be a number from 1 to 65535 "
       "(a /, ?, # or @ in the user name or password must be percent-encoded: %2F, %3F, %23, "
       "%40)"},
      {"question_mark", "mysql://app:wh?at@db/shop", "wh?at",
       "invalid database URL mysql://app:***@db/shop: the port must be a number from 1 to 65535 "
       "(a /, ?, # or @ in the user name or password must be percent-encoded: %2F, %3F, %23, "
       "%40)"},
      {"hash", "mysql://app:nr#1@db/shop", "nr#1",
       "invalid database URL mysql://app:***@db/shop: the port must be a number from 1 to 65535 "
       "(a /, ?, # or @ in the user name or password must be percent-encoded: %2F, %3F, %23, "
       "%40)"},
      {"digits_then_slash", "mysql://app:12345/6%zz@db/shop", "12345/6%zz",
       "invalid database URL mysql://app:***@db/shop: bad percent-encoding in the database name"},
      {"control_character", "mysql://app:a\nb@db/shop", "a\nb",
       "invalid database URL mysql://app:***@db/shop: a character that must be percent-encoded "
       "in the password"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto db = db::Database::connect(tc.url);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().message, tc.expected);
    // Every piece of three characters or more of the password stays out.
    for (std::size_t i = 0; i + 3 <= tc.password.size(); ++i) {
      EXPECT_EQ(db.error().message.find(tc.password.substr(i, 3)), std::string::npos)
          << tc.password.substr(i, 3);
    }
  }
}

}  // namespace
