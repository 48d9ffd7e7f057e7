#pragma once

// Reading a mysql: URL into the options the client library connects with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace db::mysql {

enum class SslMode { Disabled, Preferred, Required, VerifyCa, VerifyIdentity };

// The text of a mode as ssl-mode takes it ("VERIFY_CA").
std::string_view ssl_mode_name(SslMode mode);

// What a mysql://user:password@host:port/database?options URL asks for. The
// options carry the names of the MariaDB command-line client's own options.
struct ConnectOptions {
  std::string host = "localhost";
  std::uint16_t port = 3306;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> database;
  std::optional<std::string> socket;  // socket / unix-socket
  SslMode ssl_mode = SslMode::Preferred;
  std::optional<std::string> ssl_ca;
  std::optional<std::string> ssl_capath;
  std::optional<std::string> ssl_cert;
  std::optional<std::string> ssl_key;
  std::optional<std::string> ssl_crl;
  std::optional<std::string> ssl_crlpath;
  std::optional<std::string> ssl_cipher;
  std::optional<std::string> tls_version;
  std::optional<unsigned> connect_timeout;  // seconds; 0: none of its own
  std::string charset = "utf8mb4";          // charset / default-character-set
  std::optional<std::string> init_command;  // run on every new session

  bool operator==(const ConnectOptions&) const = default;
};

// Percent-decodes every part (a "+" stays a plus). Fails on a URL that is not
// a mysql: URL, on an unknown or repeated option, on a bad value, on options
// that contradict each other or the ssl-mode (a CA with ssl-mode=REQUIRED, a
// client key without its certificate, ...), and on a NUL in any value. Every
// failure reads "invalid ..."; a URL that does not parse is shown with its
// password replaced by "***", and no part of the password is ever shown.
Result<ConnectOptions> parse_url(std::string_view url);

}  // namespace db::mysql
