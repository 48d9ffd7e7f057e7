#pragma once

// Reading a mysql: URL into the options the client library connects with.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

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

// How an option's value is read and checked.
enum class ValueKind {
  Text,         // any text
  File,         // a file the client library reads; it must be readable
  Folder,       // a folder of such files; it must be readable
  SslMode,      // DISABLED, PREFERRED, REQUIRED, VERIFY_CA or VERIFY_IDENTITY
  TlsVersions,  // TLSv1.0 to TLSv1.3, several separated by commas
  Seconds,      // a whole number of seconds
};

// What an option has to do with TLS, which decides what it is checked
// against: a mode that does not verify the server's certificate refuses
// the options that only serve to verify it, and DISABLED refuses them all.
enum class TlsUse {
  None,
  Ca,        // the CA the server's certificate is checked against
  Verifies,  // otherwise only used to verify the server's certificate
  Setting,   // used on any TLS connection
};

// Where in ConnectOptions an option's value goes.
using OptionField =
    std::variant<std::optional<std::string> ConnectOptions::*, std::string ConnectOptions::*,
                 std::optional<unsigned> ConnectOptions::*, SslMode ConnectOptions::*>;

// One option a URL may carry.
struct UrlOption {
  std::string_view name;                    // the name messages report it under
  std::array<std::string_view, 2> aliases;  // listed with the known options
  std::string_view old_spelling;            // taken but not listed
  ValueKind kind;
  OptionField field;
  TlsUse tls;
  bool secret;  // its value is never shown in a message
  // The mysql_optionsv option its value is handed over with before the
  // session opens; -1 for those applied by the connect itself.
  int client_option;
};

// Every option, in the order they are checked, applied and reported.
std::span<const UrlOption> url_options();

// The option's value when it is text and the URL gave it (charset always
// has one); nullptr otherwise.
const std::string* text_of(const UrlOption& opt, const ConnectOptions& o);

// Every name and alias, in byte order, separated by ", ": the list a
// refusal of an unknown option shows.
std::string known_options();

}  // namespace db::mysql
