#include "auth/auth.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <set>

namespace {

std::string b64(std::string_view raw) {
  std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                    raw.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // terminating NUL
  return out;
}

bool alnum(std::string_view s) {
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

TEST(credentials, given_values_are_kept) {
  auto c = auth::Credentials::make("alice", "");
  EXPECT_EQ(c.username, "alice");
  EXPECT_EQ(c.password, "");
  EXPECT_FALSE(c.password_generated);
  c = auth::Credentials::make("", "secret");
  EXPECT_EQ(c.username, "");
  EXPECT_EQ(c.password, "secret");
}

TEST(credentials, generated_values) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto c = auth::Credentials::make(std::nullopt, std::nullopt);
    ASSERT_EQ(c.username.size(), 14u);
    EXPECT_TRUE(c.username.starts_with("mcp_"));
    EXPECT_TRUE(alnum(c.username.substr(4))) << c.username;
    ASSERT_EQ(c.password.size(), 32u);
    EXPECT_TRUE(alnum(c.password)) << c.password;
    EXPECT_TRUE(c.password_generated);
    seen.insert(c.username);
    seen.insert(c.password);
  }
  EXPECT_EQ(seen.size(), 40u);
}

TEST(credentials, generator_uses_the_whole_alphabet) {
  const std::string s = auth::random_alphanumeric(20000);
  std::set<char> chars(s.begin(), s.end());
  EXPECT_EQ(chars.size(), 62u);
  EXPECT_TRUE(alnum(s));
}

TEST(require_basic_auth, decisions) {
  const auth::Credentials creds{"user", "pa:ss", false};
  struct Case {
    std::string_view name;
    std::optional<std::string> header;
    bool accepted;
  };
  const Case cases[] = {
      {"valid", "Basic " + b64("user:pa:ss"), true},
      {"no_header", std::nullopt, false},
      {"empty_header", "", false},
      {"bearer", "Bearer " + b64("user:pa:ss"), false},
      {"lower_case_scheme", "basic " + b64("user:pa:ss"), false},
      {"upper_case_scheme", "BASIC " + b64("user:pa:ss"), false},
      {"two_spaces", "Basic  " + b64("user:pa:ss"), false},
      {"tab_instead_of_space", "Basic\t" + b64("user:pa:ss"), false},
      {"scheme_only", "Basic", false},
      {"scheme_and_space", "Basic ", false},
      {"trailing_garbage", "Basic " + b64("user:pa:ss") + "!", false},
      {"trailing_space", "Basic " + b64("user:pa:ss") + " ", false},
      {"missing_padding", "Basic dXNlcjpwYTpzcw", false},  // "user:pa:ss" without "=="
      {"url_safe_alphabet", "Basic " + b64("user:pa:ss\xfb\xff"), false},
      {"non_zero_leftover_bits", "Basic dXNlcjpwYTpzcx==", false},
      {"extra_padding", "Basic " + b64("user:pa:ss") + "==", false},
      {"no_colon", "Basic " + b64("userpa"), false},
      {"wrong_user", "Basic " + b64("usex:pa:ss"), false},
      {"wrong_last_password_byte", "Basic " + b64("user:pa:sx"), false},
      {"password_prefix", "Basic " + b64("user:pa:s"), false},
      {"password_longer", "Basic " + b64("user:pa:sss"), false},
      {"user_longer", "Basic " + b64("users:pa:ss"), false},
      {"split_at_first_colon", "Basic " + b64("user:pa:ss:"), false},
      {"non_ascii_header", "Basic " + b64("user:pa:ss") + "\xc3\xa9", false},
      {"control_char", "Basic \x01" + b64("user:pa:ss"), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::optional<std::string_view> header;
    if (tc.header) header = *tc.header;
    EXPECT_EQ(auth::require_basic_auth(creds, header), tc.accepted);
  }
}

TEST(require_basic_auth, url_safe_characters_rejected) {
  // "?>?" encodes to "Pz4/" in the standard alphabet and "Pz4_" in the URL-safe one
  const auth::Credentials creds{"?>?", "", false};
  const std::string standard = b64("?>?:");
  ASSERT_NE(standard.find('/'), std::string::npos) << standard;
  std::string url_safe = standard;
  for (auto& c : url_safe) {
    if (c == '/') c = '_';
    if (c == '+') c = '-';
  }
  EXPECT_TRUE(auth::require_basic_auth(creds, std::string_view("Basic " + standard)));
  EXPECT_FALSE(auth::require_basic_auth(creds, std::string_view("Basic " + url_safe)));
}

TEST(require_basic_auth, empty_password_and_non_ascii) {
  const auth::Credentials empty_pw{"a", "", false};
  EXPECT_TRUE(auth::require_basic_auth(empty_pw, std::string_view("Basic " + b64("a:"))));
  const auth::Credentials set_pw{"a", "x", false};
  EXPECT_FALSE(auth::require_basic_auth(set_pw, std::string_view("Basic " + b64("a:"))));

  const auth::Credentials umlauts{"\xc3\xbc", "\xc3\xb6", false};  // ü, ö
  EXPECT_TRUE(
      auth::require_basic_auth(umlauts, std::string_view("Basic " + b64("\xc3\xbc:\xc3\xb6"))));
  // the same bytes as Latin-1 are not UTF-8
  const auth::Credentials latin1{"\xfc", "\xf6", false};
  EXPECT_FALSE(auth::require_basic_auth(latin1, std::string_view("Basic " + b64("\xfc:\xf6"))));

  const auth::Credentials empty_user{"", "p", false};
  EXPECT_TRUE(auth::require_basic_auth(empty_user, std::string_view("Basic " + b64(":p"))));
  EXPECT_FALSE(auth::require_basic_auth(empty_user, std::string_view("Basic " + b64("p"))));
}

TEST(require_basic_auth, long_credentials) {
  const auth::Credentials creds{std::string(3000, 'u'), std::string(3000, 'p'), false};
  const std::string good = "Basic " + b64(creds.username + ":" + creds.password);
  EXPECT_TRUE(auth::require_basic_auth(creds, std::string_view(good)));
  std::string bad = good;
  bad[bad.size() - 4] ^= 1;  // last byte of the password
  EXPECT_FALSE(auth::require_basic_auth(creds, std::string_view(bad)));
}

}  // namespace
