#include "config/config.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/core.h>

#include "config/dotenv.hpp"
#include "db/backends.hpp"
#include "db/url_redact.hpp"
#include "text/utf8.hpp"

namespace config {
namespace {

// The variable's value, or nothing when it is unset or not valid UTF-8.
std::optional<std::string> read_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view s(v);
  if (!text::is_utf8(s)) return std::nullopt;
  return std::string(s);
}

// "DATABASE_URL must use sqlite://, postgres://, postgresql:// or mysql://":
// every scheme of the backend table, in its order.
std::string unknown_scheme_message() {
  std::vector<std::string_view> schemes;
  for (const auto& backend : db::backends()) {
    for (std::string_view scheme : backend.schemes) {
      if (!scheme.empty()) schemes.push_back(scheme);
    }
  }
  std::string message = "DATABASE_URL must use ";
  for (std::size_t i = 0; i < schemes.size(); ++i) {
    if (i > 0) message += i + 1 == schemes.size() ? " or " : ", ";
    message += schemes[i];
    message += "//";
  }
  return message;
}

}  // namespace

std::string SocketAddress::ip() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::string SocketAddress::to_string() const {
  return ipv6 ? fmt::format("[{}]:{}", ip(), port) : fmt::format("{}:{}", ip(), port);
}

Result<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid digit found in string");
  // left to right, like a checked accumulation: overflow is reported as soon
  // as it happens, before later characters are looked at
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return fail("number too large to fit in target type");
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<SocketAddress> parse_ip(std::string_view text) {
  if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, text.data(), text.size());
  SocketAddress a;
  a.bytes = {};
  if (::inet_pton(AF_INET, buf, a.bytes.data()) == 1) return a;
  if (::inet_pton(AF_INET6, buf, a.bytes.data()) == 1) {
    a.ipv6 = true;
    return a;
  }
  return std::nullopt;
}

Result<Config> Config::from_env() {
  load_dotenv();
  Config c;

  const auto port_text = read_var("PORT").value_or("8787");
  auto port = parse_port(port_text);
  if (!port) return fail("PORT must be a valid TCP port", std::move(port.error()));

  if (const auto host = read_var("HOST"))
    if (auto ip = parse_ip(*host)) c.bind_address = *ip;
  c.bind_address.port = *port;

  const char* url = std::getenv("DATABASE_URL");
  if (url == nullptr)
    return fail("DATABASE_URL is required", Error("environment variable not found"));
  // The value is shown so that its bad bytes can be found, but without its
  // password, like every other message about the URL.
  if (!text::is_utf8(url))
    return fail("DATABASE_URL is required", Error("environment variable was not valid unicode: " +
                                                  text::debug_quote(db::redact_url(url))));
  c.database_url = url;
  if (db::backend_for_url(c.database_url) == nullptr) return fail(unknown_scheme_message());

  c.log_level = read_var("LOG_LEVEL").value_or("info");
  c.basic_auth_username = read_var("BASIC_AUTH_USERNAME");
  c.basic_auth_password = read_var("BASIC_AUTH_PASSWORD");
  return c;
}

}  // namespace config
