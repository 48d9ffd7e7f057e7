#include "db/mysql/mysql_url.hpp"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <mysql.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <utility>
#include <vector>

#include "db/url_redact.hpp"
#include "text/ascii.hpp"

namespace db::mysql {

namespace {

using O = ConnectOptions;

// Spelled as the MariaDB command-line client spells its options ("_" may
// stand for "-"); sslmode is an older spelling that URLs already carry. The
// order is the one the TLS options are checked, handed over and listed in.
// clang-format off
constexpr UrlOption options_table[] = {
    // name, aliases, old spelling, value, field, TLS use, secret, client option
    {"charset", {"default-character-set"}, {}, ValueKind::Text, &O::charset, TlsUse::None, false, MYSQL_SET_CHARSET_NAME},
    {"socket", {"unix-socket"}, {}, ValueKind::Text, &O::socket, TlsUse::None, false, -1},
    {"connect-timeout", {}, {}, ValueKind::Seconds, &O::connect_timeout, TlsUse::None, false, -1},
    {"ssl-mode", {}, "sslmode", ValueKind::SslMode, &O::ssl_mode, TlsUse::None, false, -1},
    {"ssl-ca", {}, {}, ValueKind::File, &O::ssl_ca, TlsUse::Ca, false, MYSQL_OPT_SSL_CA},
    {"ssl-capath", {}, {}, ValueKind::Folder, &O::ssl_capath, TlsUse::Ca, false, MYSQL_OPT_SSL_CAPATH},
    {"ssl-crl", {}, {}, ValueKind::File, &O::ssl_crl, TlsUse::Verifies, false, MYSQL_OPT_SSL_CRL},
    {"ssl-crlpath", {}, {}, ValueKind::Folder, &O::ssl_crlpath, TlsUse::Verifies, false, MYSQL_OPT_SSL_CRLPATH},
    {"ssl-cert", {}, {}, ValueKind::File, &O::ssl_cert, TlsUse::Setting, false, MYSQL_OPT_SSL_CERT},
    {"ssl-key", {}, {}, ValueKind::File, &O::ssl_key, TlsUse::Setting, false, MYSQL_OPT_SSL_KEY},
    {"ssl-cipher", {}, {}, ValueKind::Text, &O::ssl_cipher, TlsUse::Setting, false, MYSQL_OPT_SSL_CIPHER},
    {"tls-version", {}, {}, ValueKind::TlsVersions, &O::tls_version, TlsUse::Setting, false, MARIADB_OPT_TLS_VERSION},
    {"init-command", {}, {}, ValueKind::Text, &O::init_command, TlsUse::None, false, -1},
};
// clang-format on

// Every spelling of every option (the old ones too), in byte order, each
// with its option.
struct Spelling {
  std::string_view name;
  const UrlOption* opt;
  bool listed;
};

const std::vector<Spelling>& spellings() {
  static const std::vector<Spelling> all = [] {
    std::vector<Spelling> out;
    for (const UrlOption& opt : options_table) {
      out.push_back({opt.name, &opt, true});
      for (std::string_view alias : opt.aliases) {
        if (!alias.empty()) out.push_back({alias, &opt, true});
      }
      if (!opt.old_spelling.empty()) out.push_back({opt.old_spelling, &opt, false});
    }
    std::ranges::sort(out, {}, &Spelling::name);
    return out;
  }();
  return all;
}

const UrlOption* option_named(std::string_view name) {
  for (const Spelling& s : spellings()) {
    if (s.name == name) return s.opt;
  }
  return nullptr;
}

// A name folded for comparing spellings: lower case, without "-" and "_".
std::string folded(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c != '-' && c != '_') out += text::ascii_lower(c);
  }
  return out;
}

// What to say about a name the reader does not take. Names that other
// clients use to ask for TLS get the ssl-mode that does it here.
std::string unknown_option(std::string_view name) {
  const std::string f = folded(name);
  std::string hint;
  const std::string_view asks_for_tls[] = {"ssl",         "tls",        "usessl",     "requiressl",
                                           "usetls",      "requiretls", "sslenabled", "tlsenabled",
                                           "sslrequired", "encrypt",    "secure"};
  for (std::string_view word : asks_for_tls) {
    if (f == word) hint = "; TLS is asked for with ssl-mode=REQUIRED, VERIFY_CA or VERIFY_IDENTITY";
  }
  if (f == "sslverifyservercert" || f == "verifyservercertificate") {
    hint =
        "; the server's certificate and host name are verified with ssl-mode=VERIFY_IDENTITY "
        "(the certificate alone with ssl-mode=VERIFY_CA)";
  }
  for (const Spelling& s : spellings()) {
    if (hint.empty() && folded(s.name) == f) hint = "; did you mean " + std::string(s.name) + "?";
  }
  return "invalid database URL: unknown option " + std::string(name) + hint +
         " (known options: " + known_options() + ")";
}

std::optional<SslMode> ssl_mode_of(std::string_view v) {
  const SslMode modes[] = {SslMode::Disabled, SslMode::Preferred, SslMode::Required,
                           SslMode::VerifyCa, SslMode::VerifyIdentity};
  for (SslMode mode : modes) {
    if (text::iequals(ssl_mode_name(mode), v)) return mode;
  }
  return std::nullopt;
}

std::optional<unsigned> seconds_of(std::string_view v) {
  unsigned seconds = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return seconds;
}

// TLSv1.2, or several versions separated by commas, as the client library
// reads them; a version it does not know would be dropped silently.
bool valid_tls_versions(std::string_view v) {
  const std::string_view versions[] = {"TLSv1.0", "TLSv1.1", "TLSv1.2", "TLSv1.3"};
  for (;;) {
    const std::size_t comma = v.find(',');
    const std::string_view one = v.substr(0, comma);
    bool found = false;
    for (std::string_view version : versions) found = found || one == version;
    if (!found) return false;
    if (comma == std::string_view::npos) return true;
    v.remove_prefix(comma + 1);
  }
}

// ---------------------------------------------------------------------------
// Describing a URL that does not parse, without showing its password.

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// What is wrong with one component: a "%" without two hex digits after it, or
// a byte that RFC 3986 allows there only percent-encoded; empty when neither.
std::string_view fault(std::string_view part, std::string_view extra) {
  constexpr std::string_view plain = "-._~!$&'()*+,;=";
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (c == '%') {
      if (i + 2 >= part.size() || !is_hex(part[i + 1]) || !is_hex(part[i + 2])) {
        return "bad percent-encoding";
      }
      i += 2;
      continue;
    }
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && plain.find(c) == std::string_view::npos &&
        extra.find(c) == std::string_view::npos) {
      return "a character that must be percent-encoded";
    }
  }
  return {};
}

constexpr std::string_view port_problem = "the port must be a number from 1 to 65535";
constexpr std::string_view encode_hint =
    " (a /, ?, # or @ in the user name or password must be percent-encoded: %2F, %3F, %23, %40)";

// What is wrong with the user name or password; empty when nothing.
std::string userinfo_problem(std::string_view userinfo) {
  const std::size_t colon = userinfo.find(':');
  if (auto f = fault(userinfo.substr(0, colon), ""); !f.empty()) {
    return std::string(f) + " in the user name";
  }
  if (colon != std::string_view::npos) {
    if (auto f = fault(userinfo.substr(colon + 1), ":"); !f.empty()) {
      return std::string(f) + " in the password";
    }
  }
  return {};
}

// What is wrong with the host and port; empty when nothing.
std::string host_problem(std::string_view authority) {
  std::string problem;
  const std::size_t close = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  std::string_view host = authority;
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    const std::string_view port = authority.substr(colon + 1);
    host = authority.substr(0, colon);
    if (port.find_first_not_of("0123456789") != std::string_view::npos) problem = port_problem;
  }
  if (host.starts_with('[')) {
    if (!host.ends_with(']') || host.size() < 3 ||
        !fault(host.substr(1, host.size() - 2), ":%").empty()) {
      problem = "the host is not a valid IP address in brackets";
    }
  } else if (auto f = fault(host, ""); !f.empty()) {
    problem = std::string(f) + " in the host";
  }
  return problem;
}

// What is wrong with an option's name or value; empty when nothing.
std::string query_problem(std::string_view query) {
  for (;;) {
    const std::string_view item = query.substr(0, query.find('&'));
    const std::string_view key = item.substr(0, item.find('='));
    if (auto f = fault(key, ":@/?"); !f.empty()) return std::string(f) + " in an option name";
    if (key.size() < item.size()) {
      if (auto g = fault(item.substr(key.size() + 1), ":@/?="); !g.empty()) {
        return std::string(g) + " in the value of " + std::string(key);
      }
    }
    if (item.size() == query.size()) return {};
    query.remove_prefix(item.size() + 1);
  }
}

// What is wrong with what follows the authority: the database name, the
// options and the fragment; empty when nothing.
std::string rest_problem(std::string_view s) {
  const std::string_view path = s.substr(0, s.find_first_of("?#"));
  s.remove_prefix(path.size());
  if (auto f = fault(path, ":@/"); !f.empty()) return std::string(f) + " in the database name";
  if (s.starts_with('?')) {
    const std::string_view query = s.substr(1, s.find('#') - 1);
    if (std::string problem = query_problem(query); !problem.empty()) return problem;
    s.remove_prefix(1 + query.size());
  }
  if (s.starts_with('#')) {
    if (auto f = fault(s.substr(1), ":@/?"); !f.empty()) return std::string(f) + " in the fragment";
  }
  return {};
}

// The first problem of a URL, by its components as RFC 3986 splits them; it
// names the component, never its text (an unencoded "/", "?" or "#" in a
// password moves the rest of the password into later components). Empty when
// none is found. Boost.URL alone would take "u:p@ss@h" for the user-info
// "u:p" and the host "ss", which a message then shows.
std::string problem_of(std::string_view s) {
  const std::size_t first = s.find_first_of(":/?#");
  if (first == std::string_view::npos || s[first] != ':' ||
      !text::iequals(s.substr(0, first), "mysql")) {
    return "the scheme must be mysql";
  }
  s.remove_prefix(first + 1);
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    std::string_view authority = s.substr(0, s.find_first_of("/?#"));
    s.remove_prefix(authority.size());
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      if (std::string problem = userinfo_problem(authority.substr(0, at)); !problem.empty()) {
        return problem;
      }
      authority.remove_prefix(at + 1);
    }
    if (std::string problem = host_problem(authority); !problem.empty()) {
      // An "@" further on is most likely the end of a password whose "/",
      // "?" or "#" ended the authority early.
      if (s.find('@') != std::string_view::npos) problem += encode_hint;
      return problem;
    }
  }
  return rest_problem(s);
}

// The URL as a message may show it: the password and password options
// masked (db::redact_url), and bytes that would break the line shown
// percent-encoded.
std::string shown(std::string_view url) {
  std::string printable;
  for (unsigned char c : redact_url(url)) {
    if (c < 0x20 || c == 0x7f) {
      constexpr char digits[] = "0123456789ABCDEF";
      printable += '%';
      printable += digits[c >> 4];
      printable += digits[c & 15];
    } else {
      printable += static_cast<char>(c);
    }
  }
  return printable;
}

std::unexpected<Error> invalid_url(std::string_view url, std::string_view problem) {
  return fail("invalid database URL " + shown(url) + ": " + std::string(problem));
}

// ---------------------------------------------------------------------------

// User, password, host, port and database of the URL.
Result<void> read_authority(std::string_view text, const boost::urls::url_view& u,
                            ConnectOptions& o) {
  if (u.has_userinfo()) {
    std::string user = u.user();
    if (!user.empty()) o.user = std::move(user);
    if (u.has_password()) o.password = u.password();
  }
  if (std::string host = u.host_address(); !host.empty()) o.host = std::move(host);
  std::string path = u.path();
  // "h:abc/d": the reader takes the letters for the path.
  const bool letters_for_port =
      u.has_port() && u.port().empty() && !path.empty() && path.front() != '/';
  if (letters_for_port) {
    return invalid_url(text, std::string(port_problem) + (text.find('@') != std::string_view::npos
                                                              ? std::string(encode_hint)
                                                              : std::string()));
  }
  if (u.has_port() && !u.port().empty()) {
    std::string_view port = u.port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return invalid_url(text, port_problem);
    }
    o.port = static_cast<std::uint16_t>(value);
  }
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (!path.empty()) o.database = std::move(path);
  return {};
}

// What a value of this kind looks like, for a refusal of another.
std::string_view expected(ValueKind kind) {
  switch (kind) {
    case ValueKind::SslMode: return "DISABLED, PREFERRED, REQUIRED, VERIFY_CA or VERIFY_IDENTITY";
    case ValueKind::TlsVersions:
      return "TLSv1.2, TLSv1.3 or several of TLSv1.0 to TLSv1.3 separated by commas";
    case ValueKind::Seconds: return "whole seconds";
    case ValueKind::Text:
    case ValueKind::File:
    case ValueKind::Folder: break;
  }
  return "";
}

// Takes the value of one known option.
Result<void> read_option(const UrlOption& opt, std::string value, ConnectOptions& o) {
  auto refused = [&] {
    return fail("invalid " + std::string(opt.name) +
                " in database URL: " + (opt.secret ? std::string("***") : value) + " (expected " +
                std::string(expected(opt.kind)) + ")");
  };
  return std::visit(overloaded{
                        [&](SslMode O::*field) -> Result<void> {
                          auto mode = ssl_mode_of(value);
                          if (!mode) return refused();
                          o.*field = *mode;
                          return {};
                        },
                        [&](std::optional<unsigned> O::*field) -> Result<void> {
                          auto seconds = seconds_of(value);
                          if (!seconds) return refused();
                          o.*field = *seconds;
                          return {};
                        },
                        [&](auto field) -> Result<void> {
                          if (opt.kind == ValueKind::TlsVersions && !valid_tls_versions(value)) {
                            return refused();
                          }
                          o.*field = std::move(value);
                          return {};
                        },
                    },
                    opt.field);
}

// Every option of the query, each known and given once; whether ssl-mode
// was among them.
Result<bool> read_options(const boost::urls::url_view& u, ConnectOptions& o) {
  // Query values are percent-decoded as RFC 3986 has it: a "+" is a plus.
  // Boost.URL 1.81 reads past the end of the text when it iterates the
  // parameters of an empty query followed by a fragment ("d?#"); an empty
  // query has no options anyway.
  const auto params = u.encoded_query().empty() ? boost::urls::params_view()
                                                : u.params(boost::urls::encoding_opts{});
  bool seen[std::size(options_table)] = {};
  bool mode_given = false;
  for (auto param : params) {
    std::string key = param.key;
    for (char& c : key) {
      if (c == '_') c = '-';
    }
    const UrlOption* opt = option_named(key);
    if (opt == nullptr) {
      if (param.key.empty()) return fail("invalid database URL: an option without a name");
      return fail(unknown_option(param.key));
    }
    const std::string name(opt->name);
    bool& twice = seen[static_cast<std::size_t>(opt - options_table)];
    if (twice) return fail("invalid database URL: option " + name + " given twice");
    twice = true;
    if (param.value.empty()) return fail("invalid database URL: option " + name + " needs a value");
    if (auto taken = read_option(*opt, param.value, o); !taken) {
      return std::unexpected(std::move(taken.error()));
    }
    mode_given = mode_given || opt->kind == ValueKind::SslMode;
  }
  return mode_given;
}

// The TLS options against the mode: as the MySQL client has it, a CA
// without ssl-mode asks for a verified server; files that only verify the
// server make no sense in a mode that does not.
Result<void> settle_tls(ConnectOptions& o, bool mode_given) {
  std::string cas;  // "ssl-ca or ssl-capath"
  bool ca_given = false;
  for (const UrlOption& opt : options_table) {
    if (opt.tls != TlsUse::Ca) continue;
    cas += (cas.empty() ? "" : " or ") + std::string(opt.name);
    ca_given = ca_given || text_of(opt, o) != nullptr;
  }
  if (!mode_given && ca_given) o.ssl_mode = SslMode::VerifyCa;
  const std::string mode_text = mode_given ? "ssl-mode=" + std::string(ssl_mode_name(o.ssl_mode))
                                           : std::string("the default ssl-mode=PREFERRED");
  const bool verifies = o.ssl_mode == SslMode::VerifyCa || o.ssl_mode == SslMode::VerifyIdentity;
  for (const UrlOption& opt : options_table) {
    if (opt.tls == TlsUse::None || text_of(opt, o) == nullptr) continue;
    const std::string name(opt.name);
    if (o.ssl_mode == SslMode::Disabled) {
      return fail("invalid database URL: " + name + " cannot be used with ssl-mode=DISABLED");
    }
    if ((opt.tls == TlsUse::Ca || opt.tls == TlsUse::Verifies) && !verifies) {
      return fail("invalid database URL: " + name +
                  " serves to verify the server's certificate, which ssl-mode=VERIFY_CA or "
                  "VERIFY_IDENTITY does; " +
                  mode_text + " does not verify it");
    }
  }
  if (o.ssl_mode == SslMode::VerifyCa && !ca_given) {
    return fail("invalid database URL: ssl-mode=VERIFY_CA needs " + cas +
                ", the CA that signed the server's certificate");
  }
  if (o.ssl_key && !o.ssl_cert) return fail("invalid database URL: ssl-key needs ssl-cert");
  return {};
}

// The client library takes the socket only for the host "localhost" and
// otherwise goes over TCP; a socket with another host or a port would leave
// one of them unused.
Result<void> check_socket(const ConnectOptions& o, const boost::urls::url_view& u) {
  if (!o.socket) return {};
  if (o.host != "localhost") {
    return fail(
        "invalid database URL: with socket the connection goes through the socket file, "
        "and the host " +
        o.host +
        " would not be used; give localhost as the host, or none "
        "(mysql://user:password@localhost/database?socket=...)");
  }
  if (u.has_port() && !u.port().empty()) {
    return fail(
        "invalid database URL: with socket the connection goes through the socket file, "
        "and the port " +
        std::string(u.port()) + " would not be used; leave the port out");
  }
  return {};
}

// The client library takes C strings: a %00 would silently cut the value
// short (a password "p%00x" would log in as "p").
Result<void> check_no_nul(const ConnectOptions& o) {
  const std::pair<const char*, const std::optional<std::string>*> parts[] = {
      {"user name", &o.user}, {"password", &o.password}, {"database name", &o.database}};
  if (o.host.find('\0') != std::string::npos) return fail("invalid database URL: NUL in the host");
  for (const auto& [what, value] : parts) {
    if (*value && (*value)->find('\0') != std::string::npos) {
      return fail(std::string("invalid database URL: NUL in the ") + what);
    }
  }
  for (const UrlOption& opt : options_table) {
    const std::string* value = text_of(opt, o);
    if (value && value->find('\0') != std::string::npos) {
      return fail("invalid database URL: NUL in the " + std::string(opt.name));
    }
  }
  return {};
}

Result<ConnectOptions> parse(std::string_view text) {
  if (std::string problem = problem_of(text); !problem.empty()) return invalid_url(text, problem);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return invalid_url(text, "it does not parse");
  const boost::urls::url_view& u = *parsed;
  if (!text::iequals(u.scheme(), "mysql")) return invalid_url(text, "the scheme must be mysql");

  ConnectOptions o;
  if (auto read = read_authority(text, u, o); !read)
    return std::unexpected(std::move(read.error()));
  auto mode_given = read_options(u, o);
  if (!mode_given) return std::unexpected(std::move(mode_given.error()));
  if (auto tls = settle_tls(o, *mode_given); !tls) return std::unexpected(std::move(tls.error()));
  if (auto socket = check_socket(o, u); !socket) {
    return std::unexpected(std::move(socket.error()));
  }
  if (auto nul = check_no_nul(o); !nul) return std::unexpected(std::move(nul.error()));
  return o;
}

}  // namespace

std::string_view ssl_mode_name(SslMode mode) {
  switch (mode) {
    case SslMode::Disabled: return "DISABLED";
    case SslMode::Preferred: return "PREFERRED";
    case SslMode::Required: return "REQUIRED";
    case SslMode::VerifyCa: return "VERIFY_CA";
    case SslMode::VerifyIdentity: return "VERIFY_IDENTITY";
  }
  return "";
}

std::span<const UrlOption> url_options() { return options_table; }

const std::string* text_of(const UrlOption& opt, const ConnectOptions& o) {
  return std::visit(overloaded{
                        [&](std::optional<std::string> O::*field) -> const std::string* {
                          return (o.*field) ? &*(o.*field) : nullptr;
                        },
                        [&](std::string O::*field) -> const std::string* { return &(o.*field); },
                        [](auto) -> const std::string* { return nullptr; },
                    },
                    opt.field);
}

std::string known_options() {
  std::string out;
  for (const Spelling& s : spellings()) {
    if (!s.listed) continue;
    if (!out.empty()) out += ", ";
    out += s.name;
  }
  return out;
}

Result<ConnectOptions> parse_url(std::string_view url) {
  // Boost.URL may throw (allocation, length limits); no exception leaves here.
  try {
    return parse(url);
  } catch (const std::exception& e) {
    return fail(std::string("invalid database URL: ") + e.what());
  }
}

}  // namespace db::mysql
