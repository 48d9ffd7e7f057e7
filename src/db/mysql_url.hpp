#pragma once

// Reading a mysql: URL into the options the client library connects with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace db::mysql {

enum class SslMode { Disabled, Preferred, Required, VerifyCa, VerifyIdentity };

// What a mysql://user:password@host:port/database?options URL asks for.
struct ConnectOptions {
  std::string host = "localhost";
  std::uint16_t port = 3306;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> database;
  std::optional<std::string> socket;
  std::optional<std::string> ssl_ca;
  SslMode ssl_mode = SslMode::Preferred;
  std::string charset = "utf8mb4";

  bool operator==(const ConnectOptions&) const = default;
};

// Percent-decodes every part; fails on a URL that is not a mysql: URL, a bad
// port or a bad value of a known option (ssl-mode, ssl-ca, socket, charset),
// and on a NUL in any value. Unknown options are ignored. Every failure reads
// "invalid ...".
Result<ConnectOptions> parse_url(std::string_view url);

}  // namespace db::mysql
