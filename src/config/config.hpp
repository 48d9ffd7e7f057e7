#pragma once

// The service's settings, read once from the environment at start-up.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace config {

// An IPv4 or IPv6 address plus a TCP port.
struct SocketAddress {
  bool ipv6 = false;
  std::array<unsigned char, 16> bytes{127, 0, 0, 1};  // network order; IPv4 uses the first 4
  std::uint16_t port = 8787;

  // The address alone: "127.0.0.1", "::1".
  std::string ip() const;
  // "127.0.0.1:8787", or "[::1]:8787" for IPv6.
  std::string to_string() const;
};

struct Config {
  SocketAddress bind_address;
  std::string database_url;
  std::string log_level;
  std::optional<std::string> basic_auth_username;
  std::optional<std::string> basic_auth_password;

  // Loads ".env" (see dotenv.hpp), then reads PORT, HOST, DATABASE_URL,
  // LOG_LEVEL, BASIC_AUTH_USERNAME and BASIC_AUTH_PASSWORD. A value that is
  // not valid UTF-8 counts as unset. Fails, at the first problem, with
  // "PORT must be a valid TCP port" (the number parser's message as cause),
  // "DATABASE_URL is required" (cause: why the variable could not be read) or
  // "DATABASE_URL must use sqlite://, postgres://, postgresql:// or mysql://".
  static Result<Config> from_env();
};

// A decimal TCP port: optional "+", then digits only, at most 65535.
// Errors: "cannot parse integer from empty string", "invalid digit found in
// string", "number too large to fit in target type".
Result<std::uint16_t> parse_port(std::string_view text);

// An IPv4 dotted-quad or a textual IPv6 address (no brackets, port or zone).
std::optional<SocketAddress> parse_ip(std::string_view text);

}  // namespace config
