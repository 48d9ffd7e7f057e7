#include "db/postgres_url.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(postgres_url, accepts_what_libpq_reads) {
  const std::string_view urls[] = {
      "postgres://u:p@127.0.0.1:5432/db",
      "postgresql://u@h/db?sslmode=disable&application_name=x",
      "postgresql://%2Fvar%2Frun%2Fpostgresql/db",
      "postgresql:///db",
      "host=127.0.0.1 port=5432 dbname=db user=u",
      "",
  };
  for (std::string_view url : urls) {
    SCOPED_TRACE(url);
    auto r = db::postgres::check_url(url);
    EXPECT_TRUE(r) << r.error().message;
  }
}

TEST(postgres_url, refuses_with_libpqs_message_on_one_line) {
  struct Case {
    std::string_view name, url, error;
  };
  const Case cases[] = {
      {"unknown_option", "postgres://h/db?frobnicate=1",
       "invalid URI query parameter: \"frobnicate\""},
      {"unknown_keyword", "host=h frobnicate=1", "invalid connection option \"frobnicate\""},
      {"unterminated_quote", "host='h", "unterminated quoted string in connection info string"},
      {"bad_escape", "postgres://h/d%zz", "invalid percent-encoded token: \"d%zz\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = db::postgres::check_url(tc.url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, tc.error);
  }
}

}  // namespace
