#pragma once

// HTTP Basic authentication of the MCP route: one account, configured or
// generated at start-up.

#include <optional>
#include <string>
#include <string_view>

namespace auth {

// The one accepted account. Compared as raw bytes.
struct Credentials {
  std::string username;
  std::string password;
  bool password_generated = false;  // true when `password` was made up here

  // Uses the given values unchanged (an empty text stays empty). A missing
  // user name becomes "mcp_" plus 10 random letters or digits; a missing
  // password becomes 32 random letters or digits. Cannot fail.
  static Credentials make(std::optional<std::string> username, std::optional<std::string> password);
};

// `length` characters drawn uniformly from A-Z, a-z, 0-9 by a CSPRNG.
std::string random_alphanumeric(std::size_t length);

// The challenge sent with every 401.
inline constexpr std::string_view challenge = R"(Basic realm="quarrow", charset="UTF-8")";

// Checks the value of the request's first Authorization header (nothing when
// there is none): visible ASCII and tabs only, exactly "Basic " then
// canonical padded standard Base64 of UTF-8 text "user:password" (split at
// the first colon), both parts equal to `expected`. Both comparisons are
// always made, each constant-time for equal lengths. True lets the request
// through; false means 401 with `challenge` and an empty body.
bool require_basic_auth(const Credentials& expected,
                        std::optional<std::string_view> authorization) noexcept;

}  // namespace auth
