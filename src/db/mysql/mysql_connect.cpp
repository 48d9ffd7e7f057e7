// Opening a MySQL/MariaDB session as a URL's options say: the options handed
// to the client library, TLS as the mode requires, and failures that name
// the check, file or server they come from.

#include <dirent.h>
#include <errmsg.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "db/mysql/mysql_session.hpp"

namespace db::mysql {

namespace {

using Clock = std::chrono::steady_clock;

// Where a connection goes, for messages: host:port, or the socket's path.
std::string endpoint(const ConnectOptions& o) {
  if (o.socket) return *o.socket;
  const std::string host = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
  return host + ":" + std::to_string(o.port);
}

// A file or folder named by a TLS option that cannot be read fails here, by
// its name: the client library says only "No such file or directory".
Result<void> check_tls_files(const ConnectOptions& o) {
  for (const UrlOption& opt : url_options()) {
    const std::string* path = text_of(opt, o);
    if (path == nullptr) continue;
    const std::string name(opt.name);
    if (opt.kind == ValueKind::File) {
      const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        return fail(name + " file " + *path +
                    " cannot be read: " + std::generic_category().message(errno));
      }
      struct stat st {};
      const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
      ::close(fd);
      if (folder) return fail(name + " " + *path + " is a folder, not a file");
    } else if (opt.kind == ValueKind::Folder) {
      DIR* dir = ::opendir(path->c_str());
      if (dir == nullptr) {
        return fail(name + " folder " + *path +
                    " cannot be read: " + std::generic_category().message(errno));
      }
      ::closedir(dir);
    }
  }
  return {};
}

bool requires_tls(SslMode mode) {
  return mode == SslMode::Required || mode == SslMode::VerifyCa || mode == SslMode::VerifyIdentity;
}

std::string no_tls_offered(const ConnectOptions& o) {
  return "the server at " + endpoint(o) +
         " does not offer TLS, which ssl-mode=" + std::string(ssl_mode_name(o.ssl_mode)) +
         " requires";
}

// The client library reports a failed TLS set-up or check as "TLS/SSL
// error: " and OpenSSL's reason alone; this adds which check or which files.
std::string tls_failure(const ConnectOptions& o, const std::string& message) {
  if (message.find("SSL is required, but the server does not support it") != std::string::npos) {
    return no_tls_offered(o);
  }
  const std::string mode = "ssl-mode=" + std::string(ssl_mode_name(o.ssl_mode));
  std::string against = o.ssl_ca       ? "ssl-ca " + *o.ssl_ca
                        : o.ssl_capath ? "ssl-capath " + *o.ssl_capath
                                       : std::string("the system's trusted CAs");
  if (o.ssl_crl) against += " and ssl-crl " + *o.ssl_crl;
  if (o.ssl_crlpath) against += " and ssl-crlpath " + *o.ssl_crlpath;
  if (message.find("Validation of SSL server certificate failed") != std::string::npos) {
    return message + " (host-name check of " + mode + ": the server's certificate does not name " +
           o.host + ")";
  }
  // OpenSSL's reasons when the server's chain does not verify.
  const std::string_view chain_reasons[] = {"certificate chain",
                                            "issuer certificate",
                                            "self-signed",
                                            "self signed",
                                            "certificate has expired",
                                            "not yet valid",
                                            "revoked",
                                            "CRL",
                                            "certificate signature",
                                            "unable to verify",
                                            "certificate rejected",
                                            "certificate not trusted",
                                            "certificate purpose"};
  for (std::string_view reason : chain_reasons) {
    if (message.find(reason) != std::string::npos) {
      return message + " (certificate check of " + mode +
             ": the server's certificate chain, checked against " + against + ")";
    }
  }
  // Otherwise one of the files did not load, or the cipher or version list
  // matched nothing: name them all.
  std::string settings;
  for (const UrlOption& opt : url_options()) {
    const std::string* value = text_of(opt, o);
    if (opt.tls == TlsUse::None || value == nullptr) continue;
    settings += settings.empty() ? " (TLS settings: " : ", ";
    settings += std::string(opt.name) + " " + (opt.secret ? std::string("***") : *value);
  }
  if (o.ssl_cert && !o.ssl_key) settings += ", its key read from the ssl-cert file";
  if (!settings.empty()) settings += ")";
  return message + settings;
}

// Hands the URL's options to the client library, then its TLS mode.
void set_options(MYSQL* m, const ConnectOptions& o) {
  // Files and lists the URL gives are passed on whatever the mode (the URL
  // reader refuses those a mode has no use for).
  for (const UrlOption& opt : url_options()) {
    const std::string* value = text_of(opt, o);
    if (opt.client_option < 0 || value == nullptr) continue;
    mysql_optionsv(m, static_cast<mysql_option>(opt.client_option), value->c_str());
  }
  my_bool yes = 1;
  switch (o.ssl_mode) {
    case SslMode::Disabled: break;
    case SslMode::Preferred:
      // TLS when the server offers it, plain otherwise.
      mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
      break;
    case SslMode::Required:
    case SslMode::VerifyCa:
    case SslMode::VerifyIdentity:
      mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &yes);
      // Enforcing alone still logs in over plain text when the server (or
      // anyone in between) offers no TLS. A peer fingerprint, even an empty
      // one, makes the library refuse such a server before it sends the
      // login; an empty one checks nothing once TLS is up. A CA given makes
      // the library verify the chain; only VERIFY_IDENTITY adds the host name.
      mysql_optionsv(m, MARIADB_OPT_TLS_PEER_FP, "");
      if (o.ssl_mode == SslMode::VerifyIdentity) {
        mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
      }
      break;
  }
}

// Why mysql_real_connect failed, begun at `started` with the library's
// time-out of `timeout` seconds: TLS failures name their check, a time-out
// its server, and past the pool's deadline the pool's own message leads.
Error connect_failure(MYSQL* m, const ConnectOptions& o, Clock::time_point started,
                      unsigned timeout, Clock::time_point deadline) {
  const unsigned code = mysql_errno(m);
  std::string message = mysql_error(m);
  if (code == CR_SSL_CONNECTION_ERROR) return Error(tls_failure(o, message));
  if (unreachable(code)) {
    const auto now = Clock::now();
    // The library's own time-out, which counts in whole seconds.
    const bool timed_out =
        now - started >= std::chrono::seconds(timeout) - std::chrono::milliseconds(200);
    Error where(timed_out ? "timed out after " + std::to_string(timeout) + " s connecting to " +
                                endpoint(o) + ": " + message
                          : message);
    if (now >= deadline) return pool_timed_out(std::move(where));
    return where;
  }
  return Error(std::move(message));
}

// Runs the URL's init-command (which may hold several statements) on a new
// session.
Result<void> run_init_command(MYSQL* m, const std::string& sql) {
  int more = mysql_real_query(m, sql.data(), sql.size());
  while (more == 0) {
    if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
    if (mysql_errno(m) != 0) break;
    more = mysql_next_result(m);
  }
  if (mysql_errno(m) != 0) {
    return fail("init-command failed: " +
                database_error(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)).message);
  }
  return {};
}

// Opens a session as `o` says, waiting at most `timeout` seconds for the
// server; false with the library's error in `m` when it fails.
bool log_in(MYSQL* m, const ConnectOptions& o, unsigned int timeout) {
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  // The URL names a host and port (or a socket); "localhost" must not
  // silently switch to the client's default socket.
  unsigned int protocol = o.socket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  set_options(m, o);

  // FOUND_ROWS: an UPDATE reports the rows it matched, as the other
  // backends do, not only those whose values changed.
  return mysql_real_connect(m, o.host.c_str(), o.user ? o.user->c_str() : nullptr,
                            o.password ? o.password->c_str() : nullptr,
                            o.database ? o.database->c_str() : nullptr, o.port,
                            o.socket ? o.socket->c_str() : nullptr, CLIENT_FOUND_ROWS) != nullptr;
}

// The longest a stop waits for the server, in seconds: its session's
// connect, and the KILL's send and answer.
constexpr unsigned int kill_timeout = 10;

}  // namespace

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

void kill_query(const ConnectOptions& o, unsigned long id) {
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return;
  unsigned int timeout = kill_timeout;
  if (o.connect_timeout && *o.connect_timeout > 0) timeout = std::min(timeout, *o.connect_timeout);
  mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &timeout);
  mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
  if (log_in(m, o, timeout) && (!requires_tls(o.ssl_mode) || mysql_get_ssl_cipher(m) != nullptr)) {
    const std::string kill = "KILL QUERY " + std::to_string(id);
    (void)mysql_real_query(m, kill.data(), kill.size());
  }
  mysql_close(m);
}

Result<Session> open_session(const ConnectOptions& o, Clock::time_point deadline) {
  init_library();
  const Clock::time_point started = Clock::now();
  const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - started);
  if (left.count() <= 0) return fail(pool_timed_out());
  if (auto files = check_tls_files(o); !files) return std::unexpected(std::move(files.error()));

  Session session(mysql_init(nullptr));
  if (!session) return fail("out of memory while connecting to the database");
  MYSQL* m = session.get();

  // The URL's connect-timeout, cut to what is left of the pool's wait.
  long long limit = std::min<long long>(left.count(), 3600);
  if (o.connect_timeout && *o.connect_timeout > 0) {
    limit = std::min<long long>(limit, *o.connect_timeout);
  }
  const unsigned int timeout = static_cast<unsigned int>(limit);
  if (!log_in(m, o, timeout)) {
    return std::unexpected(connect_failure(m, o, started, timeout, deadline));
  }
  // The client falls back to plain text when the server offers no TLS;
  // these modes must not.
  if (requires_tls(o.ssl_mode) && mysql_get_ssl_cipher(m) == nullptr) {
    return fail(no_tls_offered(o));
  }
  // Run on every session the pool opens, so that it holds for every call
  // whatever became of the connection before.
  if (o.init_command) {
    if (auto ran = run_init_command(m, *o.init_command); !ran) {
      return std::unexpected(std::move(ran.error()));
    }
  }
  return session;
}

}  // namespace db::mysql
