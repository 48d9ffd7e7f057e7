/*
 * Feeds database URLs and key=value strings to check_url and server_list and compares the outcome
 * with exact texts or lists. Both calls give either a value or an error with a message; the value
 * of server_list is itself optional, and empty means the URL goes to libpq whole. The tests mostly
 * walk a table of cases, with SCOPED_TRACE naming the case that failed. PGTARGETSESSIONATTRS in
 * the process environment can change what server_list answers, so three tests unset it before they
 * call it.
 */
#include "db/postgres/postgres_url.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

TEST(postgres_url, accepts_what_libpq_reads) {
  // The accepted forms include ones that leave parts out: no host, the keyword form, and even the
  // empty string, where the choice is left to libpq's defaults. %2F in the host place spells a
  // socket directory.
  const std::string_view urls[] = {
      "postgres://u:p@127.0.0.1:5432/db",
      "postgresql://u@h/db?sslmode=disable&application_name=x",
      "postgresql://%2Fvar%2Frun%2Fpostgresql/db",
      "postgresql:///db",
      "postgres://u:p%25%40%2F@h/db",
      "postgres://u:p@a:1,b:2/db?target_session_attrs=read-write&connect_timeout=2",
      "host=127.0.0.1 port=5432 dbname=db user=u",
      "",
  };
  for (std::string_view url : urls) {
    SCOPED_TRACE(url);
    auto r = db::postgres::check_url(url);
    // The streamed part runs only when the expectation fails, so error() is not asked of a
    // successful result.
    EXPECT_TRUE(r) << r.error().message;
  }
}

// Each refusal names the URL with its secrets masked, then what is wrong:
// libpq's words, except where they would quote the user-info.
TEST(postgres_url, refusals_say_what_and_where_without_secrets) {
  struct Case {
    std::string_view name, url, error;
  };
  const Case cases[] = {
      {"unknown_option", "postgres://app:pw@h/db?frobnicate=1",
       R"(invalid database URL postgres://app:***@h/db?frobnicate=1: invalid URI query parameter: "frobnicate")"},
      {"unknown_keyword", "host=h password=pw frobnicate=1",
       R"(invalid database URL host=h password=*** frobnicate=1: invalid connection option "frobnicate")"},
      {"unterminated_quote", "host='h",
       "invalid database URL host='h: unterminated quoted string in connection info string"},
      {"bad_escape_in_path", "postgres://h/d%zz",
       R"(invalid database URL postgres://h/d%zz: invalid percent-encoded token: "d%zz")"},
      {"bad_escape_in_password", "postgres://app:rd%@db/shop",
       R"(invalid database URL postgres://app:***@db/shop: bad percent-encoding in the password: each "%" must begin an escape of two hex digits ("%" itself is written %25))"},
      {"short_escape_in_password", "postgres://app:x%4@db/shop",
       R"(invalid database URL postgres://app:***@db/shop: bad percent-encoding in the password: each "%" must begin an escape of two hex digits ("%" itself is written %25))"},
      {"nul_in_password", "postgres://app:a%00b@db/shop",
       "invalid database URL postgres://app:***@db/shop: an escaped NUL byte in the password, "
       "which libpq does not accept"},
      {"bad_escape_in_user", "postgres://ap%p:pw@db/shop",
       R"(invalid database URL postgres://ap%p:***@db/shop: bad percent-encoding in the user name: each "%" must begin an escape of two hex digits ("%" itself is written %25))"},
      {"bad_escape_in_password_option", "postgres://db/shop?password=rd%",
       R"(invalid database URL postgres://db/shop?password=***: bad percent-encoding in the value of password: each "%" must begin an escape of two hex digits ("%" itself is written %25))"},
      // libpq repeats the whole text here.
      {"after_ipv6_address", "postgres://app:pw@[::1]x/shop",
       R"(invalid database URL postgres://app:***@[::1]x/shop: unexpected character "x" at position 24 in URI (expected ":" or "/"): "postgres://app:***@[::1]x/shop")"},
      {"unclosed_ipv6", "postgres://app:pw@[::1/shop",
       R"(invalid database URL postgres://app:***@[::1/shop: end of string reached when looking for matching "]" in IPv6 host address in URI: "postgres://app:***@[::1/shop")"},
      // Without "//" libpq reads key=value words, and quotes the first one.
      {"no_slashes", "postgres:app:pw@db/shop?sslmode=require",
       R"(invalid database URL postgres:app:***@db/shop?sslmode=require: invalid connection option "postgres:app:***@db/shop?sslmode" (a URL begins postgres:// or postgresql://))"},
      {"no_slashes_no_options", "postgresql:app:pw@db/shop",
       R"(invalid database URL postgresql:app:***@db/shop: missing "=" after "postgresql:app:***@db/shop" in connection info string (a URL begins postgres:// or postgresql://))"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = db::postgres::check_url(tc.url);
    // Must stop the test here on an accepted URL, since the next line reads the error of the
    // result.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, tc.error);
  }
}

// Passwords that are themselves broken percent sequences, written as an
// operator might: nothing of them, two bytes or more, is in the message.
TEST(postgres_url, no_piece_of_a_broken_password_in_the_message) {
  // A password added here must not hold a pair of characters that the message contains anyway.
  // "%2" would fail without a leak, because the fixed wording says that "%" is written %25.
  const std::string_view passwords[] = {"Kx7%Zq", "%%Qw", "Rt%9", "Mn%0G8", "Vb%00Yz", "Jh%"};
  // {} marks where the password goes. The forms put it in the user-info, after a scheme without
  // slashes, in a query option, and next to a second mistake such as an unclosed IPv6 address, so
  // that the other error cannot carry it out either.
  const std::string_view forms[] = {
      "postgres://app:{}@db/shop",         "postgresql://app:{}@db:5432/shop?sslmode=require",
      "postgres://app:{}@db/shop?bogus=1", "postgres:app:{}@db/shop",
      "postgres://db/shop?password={}",    "postgres://app:{}@[::1/shop"};
  for (std::string_view password : passwords) {
    for (std::string_view form : forms) {
      std::string url(form);
      // The 2 is the length of the {} marker; find must succeed, so a new form needs the marker in
      // it.
      url.replace(url.find("{}"), 2, password);
      SCOPED_TRACE(url);
      auto r = db::postgres::check_url(url);
      ASSERT_FALSE(r);
      // Slides a window of two bytes over the password: "Jh%" gives "Jh" and "h%". Writing i + 2
      // <= size keeps the unsigned arithmetic from wrapping below zero for a password shorter than
      // two bytes.
      for (std::size_t i = 0; i + 2 <= password.size(); ++i) {
        const std::string_view piece = password.substr(i, 2);
        EXPECT_EQ(r.error().message.find(piece), std::string::npos)
            << piece << " in " << r.error().message;
      }
    }
  }
}

// An empty vector stands for both a failed call and a URL left to libpq. Only the failure is
// recorded here, and as a non-fatal one, because ASSERT macros cannot be used in a function that
// returns a value.
std::vector<db::postgres::Server> servers_of(std::string_view url) {
  auto list = db::postgres::server_list(url);
  EXPECT_TRUE(list) << list.error().message;
  if (!list || !*list) return {};
  return (*list)->servers;
}

// Order counts: servers are compared place by place, since the list is the order in which hosts
// were written. The sizes are checked first, so b[i] stays in range.
bool same(const std::vector<db::postgres::Server>& a, const std::vector<db::postgres::Server>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].host != b[i].host || a[i].hostaddr != b[i].hostaddr || a[i].port != b[i].port)
      return false;
  }
  return true;
}

// Here the result must be a success that holds no list, which is different from an error and from
// a list of one server. Lists with a single host, a socket path, no host at all or one hostaddr
// all count as one server.
TEST(postgres_url, one_server_is_left_to_libpq_as_written) {
  ::unsetenv("PGTARGETSESSIONATTRS");
  const std::string_view urls[] = {
      "postgres://u:p@h:5432/db?connect_timeout=2&target_session_attrs=read-write",
      "postgresql:///db",
      "postgresql://%2Frun%2Fpostgresql/db",
      "postgres://u@h/db?hostaddr=10.0.0.1",
      "host=/run/postgresql dbname=db",
  };
  for (std::string_view url : urls) {
    SCOPED_TRACE(url);
    auto list = db::postgres::server_list(url);
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_FALSE(list->has_value());
  }
}

TEST(postgres_url, several_servers_pair_as_libpq_pairs_them) {
  using S = db::postgres::Server;
  struct Case {
    std::string_view name, url;
    std::vector<S> servers;
  };
  // Ports depend on the form. In a URL, "a,b:2" leaves the first place empty and that place
  // becomes 5432, and "a,b" gives 5432 twice. The keyword form without port keeps both ports
  // empty, and a single port=7 is repeated for both hosts. With hostaddr alone the host fields
  // stay empty and the addresses decide the count.
  const Case cases[] = {
      {"host_and_port_each", "postgres://u:p@a:1,b:2/db", {{"a", "", "1"}, {"b", "", "2"}}},
      // libpq's default port where the URL leaves a place empty
      {"port_for_one", "postgres://u:p@a,b:2/db", {{"a", "", "5432"}, {"b", "", "2"}}},
      {"no_port", "postgres://u:p@a,b/db", {{"a", "", "5432"}, {"b", "", "5432"}}},
      {"no_port_at_all", "host=a,b dbname=db", {{"a", "", ""}, {"b", "", ""}}},
      {"one_port_for_all", "host=a,b port=7 dbname=db", {{"a", "", "7"}, {"b", "", "7"}}},
      {"sockets_and_ipv6",
       "postgres://u@%2Frun%2Fpg:5433,[::1]:5434/db",
       {{"/run/pg", "", "5433"}, {"::1", "", "5434"}}},
      {"host_option",
       "postgres:///db?host=/run/a,/run/b&port=1,2",
       {{"/run/a", "", "1"}, {"/run/b", "", "2"}}},
      {"hostaddr_list",
       "host=a,b hostaddr=10.0.0.1,10.0.0.2",
       {{"a", "10.0.0.1", ""}, {"b", "10.0.0.2", ""}}},
      {"hostaddr_only",
       "hostaddr=10.0.0.1,10.0.0.2 port=9",
       {{"", "10.0.0.1", "9"}, {"", "10.0.0.2", "9"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A call that failed or gave no list also fails here, because its empty vector differs in size
    // from the expected servers, which are at least two in these cases.
    EXPECT_TRUE(same(servers_of(tc.url), tc.servers));
  }
}

TEST(postgres_url, each_server_keeps_every_other_option) {
  ::unsetenv("PGTARGETSESSIONATTRS");
  auto list = db::postgres::server_list(
      "postgres://app:p%40ss@a:1,b:2/shop?sslmode=verify-full&target_session_attrs=read-write&"
      "options=-c%20statement_timeout%3D5s&application_name=a+b");
  ASSERT_TRUE(list && *list);
  // Copying into a map makes the comparison independent of the order of the options. Host and port
  // must be absent from it, as they are carried by the servers.
  std::map<std::string, std::string> options((*list)->options.begin(), (*list)->options.end());
  EXPECT_EQ(options, (std::map<std::string, std::string>{
                         {"user", "app"},
                         {"password", "p@ss"},
                         {"dbname", "shop"},
                         {"sslmode", "verify-full"},
                         {"target_session_attrs", "read-write"},
                         {"options", "-c statement_timeout=5s"},
                         {"application_name", "a+b"},  // "+" is a plus
                     }));
  // read-write is passed on as an ordinary option and does not ask for the two rounds that
  // prefer-standby needs.
  EXPECT_FALSE((*list)->prefer_standby);
}

// prefer-standby takes two rounds over the servers, so even one server is
// tried host by host; the option itself is replaced in each round.
TEST(postgres_url, prefer_standby_from_the_url_or_the_environment) {
  ::unsetenv("PGTARGETSESSIONATTRS");
  // The first URL names the option itself and has one host; the second has two hosts and takes the
  // value from the environment.
  for (std::string_view url :
       {"postgres://u@h/db?target_session_attrs=prefer-standby", "postgres://u@a,b/db"}) {
    SCOPED_TRACE(url);
    if (url.find("prefer") == std::string_view::npos)
      ::setenv("PGTARGETSESSIONATTRS", "prefer-standby", 1);
    // The variable is unset right after this call and before the assertions, so a failed ASSERT
    // cannot leave it set for later tests in the same process.
    auto list = db::postgres::server_list(url);
    ::unsetenv("PGTARGETSESSIONATTRS");
    ASSERT_TRUE(list && *list);
    EXPECT_TRUE((*list)->prefer_standby);
    for (const auto& [key, value] : (*list)->options) EXPECT_NE(key, "target_session_attrs");
  }
}

TEST(postgres_url, lists_that_do_not_pair_fail_as_in_libpq) {
  struct Case {
    std::string_view name, url, error;
  };
  // Mismatched lists are reported by count alone, with no URL in front, so there is nothing to
  // mask. In bad_url the host list is fine but the user-info is broken, and the error is the
  // masked one that check_url gives.
  const Case cases[] = {
      {"ports", "postgres://u@a,b/db?port=1,2,3", "could not match 3 port numbers to 2 hosts"},
      {"hostaddrs", "host=a,b hostaddr=10.0.0.1",
       "could not match 2 host names to 1 hostaddr values"},
      {"bad_url", "postgres://u:rd%@a,b/db",
       R"(invalid database URL postgres://u:***@a,b/db: bad percent-encoding in the password: each "%" must begin an escape of two hex digits ("%" itself is written %25))"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto list = db::postgres::server_list(tc.url);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message, tc.error);
  }
}

}  // namespace
