#include "db/mysql_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <charconv>
#include <exception>
#include <utility>

#include "text/ascii.hpp"

namespace db::mysql {

namespace {

Result<SslMode> ssl_mode_of(std::string_view v) {
  const std::pair<std::string_view, SslMode> modes[] = {
      {"DISABLED", SslMode::Disabled},
      {"PREFERRED", SslMode::Preferred},
      {"REQUIRED", SslMode::Required},
      {"VERIFY_CA", SslMode::VerifyCa},
      {"VERIFY_IDENTITY", SslMode::VerifyIdentity}};
  for (const auto& [name, mode] : modes) {
    if (text::iequals(name, v)) return mode;
  }
  return fail("invalid ssl-mode in database URL: " + std::string(v) +
              " (expected DISABLED, PREFERRED, REQUIRED, VERIFY_CA or VERIFY_IDENTITY)");
}

Result<ConnectOptions> parse(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fail("invalid database URL: " + parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  if (!text::iequals(u.scheme(), "mysql")) {
    return fail("invalid database URL: scheme must be mysql");
  }

  ConnectOptions o;
  if (u.has_userinfo()) {
    std::string user = u.user();
    if (!user.empty()) o.user = std::move(user);
    if (u.has_password()) o.password = u.password();
  }
  if (std::string host = u.host_address(); !host.empty()) o.host = std::move(host);
  std::string path = u.path();
  if (u.has_port() && u.port().empty() && !path.empty() && path.front() != '/') {
    // "h:abc/d": the reader takes the letters for the path.
    return fail("invalid port in database URL");
  }
  if (u.has_port() && !u.port().empty()) {
    std::string_view port = u.port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return fail("invalid port in database URL: " + std::string(port));
    }
    o.port = static_cast<std::uint16_t>(value);
  }
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (!path.empty()) o.database = std::move(path);

  // Boost.URL 1.81 reads past the end of the text when it iterates the
  // parameters of an empty query followed by a fragment ("d?#"); an empty
  // query has no options anyway.
  const auto params = u.encoded_query().empty() ? boost::urls::params_view() : u.params();
  for (auto param : params) {
    const std::string& key = param.key;
    const std::string& value = param.value;
    if (key == "ssl-mode" || key == "sslmode") {
      auto mode = ssl_mode_of(value);
      if (!mode) return std::unexpected(std::move(mode.error()));
      o.ssl_mode = *mode;
    } else if (key == "ssl-ca" || key == "sslca") {
      o.ssl_ca = value;
    } else if (key == "socket") {
      o.socket = value;
    } else if (key == "charset") {
      if (value.empty()) return fail("invalid charset in database URL: empty");
      o.charset = value;
    }
    // Other options belong to other clients; they are ignored.
  }
  // The client library takes C strings: a %00 would silently cut the value
  // short (a password "p%00x" would log in as "p").
  const std::pair<const char*, const std::optional<std::string>*> parts[] = {
      {"user name", &o.user},
      {"password", &o.password},
      {"database name", &o.database},
      {"socket", &o.socket},
      {"ssl-ca", &o.ssl_ca}};
  if (o.host.find('\0') != std::string::npos) return fail("invalid database URL: NUL in the host");
  if (o.charset.find('\0') != std::string::npos) {
    return fail("invalid database URL: NUL in the charset");
  }
  for (const auto& [what, value] : parts) {
    if (*value && (*value)->find('\0') != std::string::npos) {
      return fail(std::string("invalid database URL: NUL in the ") + what);
    }
  }
  return o;
}

}  // namespace

Result<ConnectOptions> parse_url(std::string_view url) {
  // Boost.URL may throw (allocation, length limits); no exception leaves here.
  try {
    return parse(url);
  } catch (const std::exception& e) {
    return fail(std::string("invalid database URL: ") + e.what());
  }
}

}  // namespace db::mysql
