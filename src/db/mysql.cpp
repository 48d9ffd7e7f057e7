// The MySQL/MariaDB backend: its Connection (db/connection.hpp), and opening
// a pool of them from a mysql: URL.

#include <dirent.h>
#include <errmsg.h>
#include <fcntl.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/connection.hpp"
#include "db/mysql.hpp"
#include "db/mysql_url.hpp"
#include "db/statement_cache.hpp"
#include "json/value.hpp"
#include "text/ascii.hpp"

namespace db::mysql {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* pool_timeout = "pool timed out while waiting for an open connection";
// Distinct statements kept prepared on one connection; the least recently
// used one is closed beyond this (the server caps prepared statements).
constexpr std::size_t statement_cache_size = 64;

// The databases whose tables the catalog lists.
constexpr const char* catalog_schemas_query =
    "SELECT schema_name FROM information_schema.schemata WHERE schema_name NOT IN "
    "('mysql','information_schema','performance_schema','sys') ORDER BY schema_name";

// The columns of the tables and views of the user databases, and the names of
// their base tables, read apart and matched here: information_schema has no
// index, so the server joins its tables and columns as a nested loop over
// every table and every column, while each read alone is one pass. The
// server reads information_schema from the files of every database unless the
// query names the database by a constant, and opening the system schema's
// views alone takes tens of milliseconds; so each database gets its own
// branch of one UNION ALL, and the outer ORDER BY keeps the order (and
// collation) of a single query over all, names equal in that collation (such
// as T and t) in byte order. Names are matched byte for byte, so tables whose
// names differ only in letter case keep their own columns.
constexpr std::string_view columns_branch =
    "SELECT table_schema,table_name,column_name,data_type,column_type,is_nullable,column_key,"
    "ordinal_position FROM information_schema.columns WHERE table_schema=";
constexpr std::string_view columns_head =
    "SELECT x.table_schema,x.table_name,x.column_name,x.data_type,x.column_type,x.is_nullable,"
    "x.column_key FROM (";
constexpr std::string_view columns_tail =
    ") x ORDER BY x.table_schema,x.table_name,BINARY x.table_name,x.ordinal_position";
constexpr std::string_view base_tables_branch =
    "SELECT table_schema,table_name FROM information_schema.tables WHERE table_type='BASE TABLE' "
    "AND table_schema=";

// A base table's schema and name as one key; names never hold a NUL.
std::string table_key(std::string_view schema, std::string_view name) {
  std::string key;
  key.reserve(schema.size() + 1 + name.size());
  key.append(schema).append(1, '\0').append(name);
  return key;
}

// The two reads of the catalog, each a UNION ALL of one branch per database.
struct CatalogQueries {
  std::string columns;
  std::string base_tables;
};

std::once_flag library_once;
void init_library() {
  std::call_once(library_once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// What an error code says about the connection it came from.
enum class Lost {
  No,          // the connection is still usable (or was never made)
  BeforeSend,  // gone, and the statement never reached the server
  AfterSend,   // gone after the statement was sent: it may have run
};

struct ErrorClass {
  unsigned code;
  Lost lost;
  bool unreachable;  // connecting failed because no server answered
};

// The codes the backend tells apart. "Server has gone away" comes from a
// failed send, so the statement never arrived; after the other lost ones the
// server may have run (and in autocommit, committed) it before it went away.
constexpr ErrorClass error_classes[] = {
    {CR_SERVER_GONE_ERROR, Lost::BeforeSend, false},
    {CR_SERVER_LOST, Lost::AfterSend, true},
    {CR_SERVER_LOST_EXTENDED, Lost::AfterSend, false},
    {CR_SSL_CONNECTION_ERROR, Lost::AfterSend, false},
    {CR_STMT_CLOSED, Lost::AfterSend, false},
    {ER_CONNECTION_KILLED, Lost::AfterSend, false},
    {CR_COMMANDS_OUT_OF_SYNC, Lost::AfterSend, false},  // out of sync: state unknown
    {CR_CONNECTION_ERROR, Lost::No, true},
    {CR_CONN_HOST_ERROR, Lost::No, true},
};

ErrorClass class_of(unsigned code) {
  for (const ErrorClass& c : error_classes) {
    if (c.code == code) return c;
  }
  return ErrorClass{code, Lost::No, false};
}

bool connection_lost(unsigned code) { return class_of(code).lost != Lost::No; }
bool lost_after_sending(unsigned code) { return class_of(code).lost == Lost::AfterSend; }
bool unreachable(unsigned code) { return class_of(code).unreachable; }

// Errors from the client library itself (not sent by the server).
bool client_error(unsigned code) {
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) ||
         (code >= CER_MIN_ERROR && code <= CER_MAX_ERROR);
}

Error database_error(unsigned code, const char* sqlstate, const char* message) {
  std::string text = message ? message : "";
  if (client_error(code)) return Error(text.empty() ? "lost connection to the database" : text);
  std::string state = sqlstate ? sqlstate : "";
  if (state.empty())
    return Error("error returned from database: " + std::to_string(code) + ": " + text);
  return Error("error returned from database: " + std::to_string(code) + " (" + state +
               "): " + text);
}

struct StmtCloser {
  void operator()(MYSQL_STMT* s) const noexcept { mysql_stmt_close(s); }
};
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;

struct ResultFree {
  void operator()(MYSQL_RES* r) const noexcept { mysql_free_result(r); }
};

// One bound parameter's storage; it must outlive mysql_stmt_execute.
struct ParamSlot {
  long long i = 0;
  double d = 0;
  signed char b = 0;
  std::string text;
  unsigned long length = 0;
  my_bool is_null = 0;
};

std::uint64_t affected(MYSQL_STMT* s) {
  const std::uint64_t n = mysql_stmt_affected_rows(s);
  if (mysql_stmt_field_count(s) != 0) mysql_stmt_free_result(s);
  return n == static_cast<std::uint64_t>(-1) ? 0 : n;
}

// What the server reports of one column of an executed statement's result:
// its type, and whether it is a JSON column. MariaDB's JSON columns are
// LONGTEXT; the server names their format in the column's metadata.
struct Arrival {
  enum_field_types type = MYSQL_TYPE_NULL;
  bool json = false;
};

// How a column selected as `read` is taken when the server reports it as
// `arrival`: as the type the server reports, so that a column whose type
// changed since the catalog was read still comes back as its JSON would,
// when that type is one read from its own text (a JSON column's text is its
// document); as a string of its text otherwise.
Read arrived_as(Read read, Arrival arrival) noexcept {
  if (read == Read::Json) return read;
  if (arrival.json) return Read::Document;
  switch (arrival.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG: return Read::Integer;
    case MYSQL_TYPE_NEWDECIMAL:
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_FLOAT: return Read::Decimal;
    default: return Read::Text;  // character types, enums, and any other
  }
}

// What the server reports for each column of the executed statement's
// result.
std::vector<Arrival> arrivals(MYSQL_STMT* s) {
  std::vector<Arrival> out;
  std::unique_ptr<MYSQL_RES, ResultFree> meta(mysql_stmt_result_metadata(s));
  if (!meta) return out;
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  for (unsigned i = 0; i < mysql_num_fields(meta.get()); ++i) {
    MARIADB_CONST_STRING format{nullptr, 0};
    const bool json =
        mariadb_field_attr(&format, &fields[i], MARIADB_FIELD_ATTR_FORMAT_NAME) == 0 &&
        text::iequals(std::string_view(format.str, format.length), "json");
    out.push_back(Arrival{fields[i].type, json});
  }
  return out;
}

// The deepest nesting of arrays and objects a JSON column's document is read
// with. JSON_ARRAY puts the document one level deeper, and past the server's
// limit of 32 levels it gives NULL; deeper text reads as null here too, as
// does text that is not JSON.
constexpr std::size_t document_depth = 30;

// Stops the statement that session `id` of the server runs, from a session
// of its own opened with `o` and closed at once ("KILL QUERY"): the server
// ends that statement with "Query execution was interrupted".
void kill_query(const ConnectOptions& o, unsigned long id);

class Connection final : public db::Connection {
 public:
  // Each selected column arrives as its select item made it (read_of).
  using Rule = Read;

  // `options` opened this session; a stop opens another with them.
  Connection(MYSQL* m, std::shared_ptr<const ConnectOptions> options)
      : m_(m), options_(std::move(options)) {}
  ~Connection() override {
    cache_.clear();  // statements are closed before the connection
    mysql_close(m_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // An idle session receives nothing unless the server is closing it
  // (KILL, wait_timeout, shutdown), so a readable socket means it is gone.
  bool alive() override {
    pollfd p{mysql_get_socket(m_), POLLIN, 0};
    if (p.fd < 0) return false;
    const int n = ::poll(&p, 1, 0);
    return n == 0;
  }

  Error error() {
    const unsigned code = mysql_errno(m_);
    if (connection_lost(code)) broken = true;
    return database_error(code, mysql_sqlstate(m_), mysql_error(m_));
  }
  Error error(MYSQL_STMT* s) {
    const unsigned code = mysql_stmt_errno(s);
    if (connection_lost(code)) broken = true;
    return database_error(code, mysql_stmt_sqlstate(s), mysql_stmt_error(s));
  }

  Result<void> exec_simple(const char* sql, Outcome outcome = Outcome::Certain) {
    if (mysql_real_query(m_, sql, std::strlen(sql)) != 0) {
      const unsigned code = mysql_errno(m_);
      Error e = error();
      if (outcome == Outcome::Unknown && lost_after_sending(code)) e.message += lost_after_send;
      return std::unexpected(std::move(e));
    }
    // A statement such as COMMIT has no result set; drain one if present.
    if (MYSQL_RES* r = mysql_store_result(m_)) mysql_free_result(r);
    if (mysql_errno(m_) != 0) return std::unexpected(error());
    return {};
  }

  Result<std::unique_ptr<MYSQL_RES, ResultFree>> query(const char* sql) {
    if (mysql_real_query(m_, sql, std::strlen(sql)) != 0) return std::unexpected(error());
    std::unique_ptr<MYSQL_RES, ResultFree> r(mysql_store_result(m_));
    if (!r) return std::unexpected(error());
    return r;
  }

  // Prepares (once per text on this connection), binds and executes.
  Result<MYSQL_STMT*> run(const Statement& statement, Outcome outcome = Outcome::Certain) {
    std::vector<ParamSlot> slots(statement.params.size());
    std::vector<MYSQL_BIND> binds(statement.params.size());
    for (std::size_t i = 0; i < statement.params.size(); ++i) {
      if (auto bound = bind(statement.params[i], slots[i], binds[i]); !bound) {
        return std::unexpected(std::move(bound.error()));
      }
    }
    for (int attempt = 0;; ++attempt) {
      auto prepared = prepare(statement.sql);
      if (!prepared) return std::unexpected(std::move(prepared.error()));
      MYSQL_STMT* s = *prepared;
      if (mysql_stmt_param_count(s) != binds.size()) {
        return fail("statement has " + std::to_string(mysql_stmt_param_count(s)) +
                    " placeholders but " + std::to_string(binds.size()) + " values were given");
      }
      if (!binds.empty() && mysql_stmt_bind_param(s, binds.data()))
        return std::unexpected(error(s));
      if (mysql_stmt_execute(s) == 0) return s;
      // The server dropped the cached form after a schema change; a
      // fresh prepare of the same text is what it asks for.
      if (mysql_stmt_errno(s) == ER_NEED_REPREPARE && attempt == 0) {
        cache_.erase(statement.sql);
        continue;
      }
      const unsigned code = mysql_stmt_errno(s);
      Error e = error(s);
      if (outcome == Outcome::Unknown && lost_after_sending(code)) e.message += lost_after_send;
      mysql_stmt_reset(s);
      return std::unexpected(std::move(e));
    }
  }

  // Leaves the connection outside any transaction before it goes back to
  // the pool; one that cannot be brought back is retired.
  void settle() override {
    if (broken) return;
    if ((m_->server_status & SERVER_STATUS_IN_TRANS) == 0) return;
    if (mysql_real_query(m_, "ROLLBACK", 8) != 0 ||
        (m_->server_status & SERVER_STATUS_IN_TRANS) != 0) {
      broken = true;
    }
  }

  Result<void> begin() override { return exec_simple("BEGIN"); }
  Result<void> commit() override { return exec_simple("COMMIT", Outcome::Unknown); }

  Result<std::uint64_t> execute(const Statement& statement, Outcome outcome) override {
    auto s = run(statement, outcome);
    if (!s) return std::unexpected(std::move(s.error()));
    return affected(*s);
  }

  Result<void> fetch(const Statement& statement, const TableInfo& table,
                     const std::vector<std::string>& names, json::RowsWriter& out,
                     Cancel* cancel) override;
  Result<MutationResult> insert(const Statement& statement, const TableInfo& table) override;
  Result<std::vector<CatalogRow>> catalog_rows() override;
  // The catalog's queries over every user database; empty when there is none.
  Result<CatalogQueries> catalog_queries();

 private:
  static Result<void> bind(const json::Value& v, ParamSlot& slot, MYSQL_BIND& b) {
    std::memset(&b, 0, sizeof b);
    return std::visit(overloaded{
                          [&](std::nullptr_t) -> Result<void> {
                            // NULL typed as text.
                            slot.is_null = 1;
                            b.buffer_type = MYSQL_TYPE_STRING;
                            b.is_null = &slot.is_null;
                            return {};
                          },
                          [&](bool x) -> Result<void> {
                            slot.b = x ? 1 : 0;
                            b.buffer_type = MYSQL_TYPE_TINY;
                            b.buffer = &slot.b;
                            return {};
                          },
                          [&](const json::Number& n) -> Result<void> {
                            if (auto i = json::as_int64(n)) {
                              slot.i = *i;
                              b.buffer_type = MYSQL_TYPE_LONGLONG;
                              b.buffer = &slot.i;
                            } else if (auto u = json::as_uint64(n)) {
                              slot.i = static_cast<long long>(*u);
                              b.buffer_type = MYSQL_TYPE_LONGLONG;
                              b.buffer = &slot.i;
                              b.is_unsigned = 1;
                            } else if (auto d = json::as_double(n)) {
                              slot.d = *d;
                              b.buffer_type = MYSQL_TYPE_DOUBLE;
                              b.buffer = &slot.d;
                            } else {
                              return fail("number " + n.text + " is out of range for a double");
                            }
                            return {};
                          },
                          [&](const std::string& s) -> Result<void> {
                            slot.text = s;
                            return text(slot, b);
                          },
                          [&](const auto& composite) -> Result<void> {
                            // Arrays and objects travel as JSON text; a JSON column takes
                            // it as a document.
                            slot.text = json::write(json::Value(composite));
                            return text(slot, b);
                          },
                      },
                      v.storage());
  }

  static Result<void> text(ParamSlot& slot, MYSQL_BIND& b) {
    slot.length = slot.text.size();
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = slot.text.data();
    b.buffer_length = slot.length;
    b.length = &slot.length;
    return {};
  }

  Result<MYSQL_STMT*> prepare(const std::string& sql) {
    if (StmtPtr* kept = cache_.find(sql)) return kept->get();
    StmtPtr s(mysql_stmt_init(m_));
    if (!s) return std::unexpected(error());
    if (mysql_stmt_prepare(s.get(), sql.data(), sql.size()) != 0) {
      return std::unexpected(error(s.get()));
    }
    return cache_.add(sql, std::move(s)).get();
  }

  MYSQL* m_;
  std::shared_ptr<const ConnectOptions> options_;
  StatementCache<StmtPtr> cache_{statement_cache_size};
};

// Where a connection goes, for messages: host:port, or the socket's path.
std::string endpoint(const ConnectOptions& o) {
  if (o.socket) return *o.socket;
  const std::string host = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
  return host + ":" + std::to_string(o.port);
}

// A file or folder named by a TLS option that cannot be read fails here, by
// its name: the client library says only "No such file or directory".
Result<void> check_tls_files(const ConnectOptions& o) {
  const std::pair<const char*, const std::optional<std::string>*> files[] = {
      {"ssl-ca", &o.ssl_ca},
      {"ssl-cert", &o.ssl_cert},
      {"ssl-key", &o.ssl_key},
      {"ssl-crl", &o.ssl_crl}};
  for (const auto& [name, path] : files) {
    if (!*path) continue;
    const int fd = ::open((*path)->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return fail(std::string(name) + " file " + **path +
                  " cannot be read: " + std::generic_category().message(errno));
    }
    struct stat st {};
    const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    ::close(fd);
    if (folder) return fail(std::string(name) + " " + **path + " is a folder, not a file");
  }
  const std::pair<const char*, const std::optional<std::string>*> folders[] = {
      {"ssl-capath", &o.ssl_capath}, {"ssl-crlpath", &o.ssl_crlpath}};
  for (const auto& [name, path] : folders) {
    if (!*path) continue;
    DIR* dir = ::opendir((*path)->c_str());
    if (dir == nullptr) {
      return fail(std::string(name) + " folder " + **path +
                  " cannot be read: " + std::generic_category().message(errno));
    }
    ::closedir(dir);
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
  const std::pair<const char*, const std::optional<std::string>*> named[] = {
      {"ssl-ca", &o.ssl_ca},           {"ssl-capath", &o.ssl_capath},  {"ssl-crl", &o.ssl_crl},
      {"ssl-crlpath", &o.ssl_crlpath}, {"ssl-cert", &o.ssl_cert},      {"ssl-key", &o.ssl_key},
      {"ssl-cipher", &o.ssl_cipher},   {"tls-version", &o.tls_version}};
  for (const auto& [name, value] : named) {
    if (!*value) continue;
    settings += settings.empty() ? " (TLS settings: " : ", ";
    settings += std::string(name) + " " + **value;
  }
  if (o.ssl_cert && !o.ssl_key) settings += ", its key read from the ssl-cert file";
  if (!settings.empty()) settings += ")";
  return message + settings;
}

// Hands the URL's TLS files and mode to the client library.
void set_tls_options(MYSQL* m, const ConnectOptions& o) {
  // Files and lists the URL gives are passed on whatever the mode (the URL
  // reader refuses those a mode has no use for).
  const std::pair<mysql_option, const std::optional<std::string>*> tls_values[] = {
      {MYSQL_OPT_SSL_CA, &o.ssl_ca},         {MYSQL_OPT_SSL_CAPATH, &o.ssl_capath},
      {MYSQL_OPT_SSL_CRL, &o.ssl_crl},       {MYSQL_OPT_SSL_CRLPATH, &o.ssl_crlpath},
      {MYSQL_OPT_SSL_CERT, &o.ssl_cert},     {MYSQL_OPT_SSL_KEY, &o.ssl_key},
      {MYSQL_OPT_SSL_CIPHER, &o.ssl_cipher}, {MARIADB_OPT_TLS_VERSION, &o.tls_version}};
  for (const auto& [option, value] : tls_values) {
    if (*value) mysql_optionsv(m, option, (*value)->c_str());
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
    if (now >= deadline) return Error(pool_timeout, std::move(where));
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
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, o.charset.c_str());
  // The URL names a host and port (or a socket); "localhost" must not
  // silently switch to the client's default socket.
  unsigned int protocol = o.socket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  set_tls_options(m, o);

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

Result<std::unique_ptr<PooledConnection>> connect(
    const std::shared_ptr<const ConnectOptions>& options, Clock::time_point deadline) {
  const ConnectOptions& o = *options;
  init_library();
  const Clock::time_point started = Clock::now();
  const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - started);
  if (left.count() <= 0) return fail(pool_timeout);
  if (auto files = check_tls_files(o); !files) return std::unexpected(std::move(files.error()));

  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return fail("out of memory while connecting to the database");
  auto conn = std::make_unique<Connection>(m, options);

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
  return std::unique_ptr<PooledConnection>(std::move(conn));
}

// The buffers a result's columns are read into as text: one per column,
// kept for the whole result and grown when a value does not fit.
class ResultBuffers {
 public:
  explicit ResultBuffers(unsigned columns)
      : buffers_(columns, std::string(first_size, '\0')),
        binds_(columns),
        lengths_(columns),
        nulls_(columns),
        errors_(columns),
        values_(columns) {}

  // Points the statement's columns at the buffers.
  bool bind(MYSQL_STMT* s) {
    for (std::size_t i = 0; i < binds_.size(); ++i) {
      std::memset(&binds_[i], 0, sizeof binds_[i]);
      binds_[i].buffer_type = MYSQL_TYPE_STRING;
      binds_[i].buffer = buffers_[i].data();
      binds_[i].buffer_length = buffers_[i].size();
      binds_[i].length = &lengths_[i];
      binds_[i].is_null = &nulls_[i];
      binds_[i].error = &errors_[i];
    }
    return mysql_stmt_bind_result(s, binds_.data()) == 0;
  }

  // The values of the row just fetched; `grown` is set when a buffer had to
  // grow (the columns must then be bound again before the next fetch).
  const std::vector<std::optional<std::string_view>>& values(MYSQL_STMT* s, bool& grown) {
    for (unsigned i = 0; i < values_.size(); ++i) {
      if (nulls_[i]) {
        values_[i].reset();
        continue;
      }
      if (lengths_[i] > buffers_[i].size()) {
        if (!read_whole(s, i)) {
          values_[i].reset();
          continue;
        }
        grown = true;
      }
      values_[i] = std::string_view(buffers_[i].data(), lengths_[i]);
    }
    return values_;
  }

 private:
  static constexpr unsigned long first_size = 64;

  // Truncated: reads column i again whole into a buffer of its size, which
  // later rows then use too.
  bool read_whole(MYSQL_STMT* s, unsigned i) {
    buffers_[i].assign(lengths_[i], '\0');
    MYSQL_BIND one;
    std::memset(&one, 0, sizeof one);
    unsigned long got = 0;
    one.buffer_type = MYSQL_TYPE_STRING;
    one.buffer = buffers_[i].data();
    one.buffer_length = buffers_[i].size();
    one.length = &got;
    if (mysql_stmt_fetch_column(s, &one, i, 0) != 0) return false;
    lengths_[i] = std::min<unsigned long>(got, buffers_[i].size());
    return true;
  }

  std::vector<std::string> buffers_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<unsigned long> lengths_;
  std::vector<my_bool> nulls_;
  std::vector<my_bool> errors_;
  std::vector<std::optional<std::string_view>> values_;
};

// Reads every row of the executed statement `s`, handing each to
// `row(values)`, where values[i] is column i's text (nullopt for NULL), valid
// during the call only.
template <class Row>
Result<void> for_each_row(Connection& conn, MYSQL_STMT* s, Row&& row) {
  const unsigned columns = mysql_stmt_field_count(s);
  if (columns == 0) return {};
  auto fail = [&]() -> Result<void> {
    Error e = conn.error(s);
    mysql_stmt_free_result(s);
    return std::unexpected(std::move(e));
  };
  if (mysql_stmt_store_result(s) != 0) return fail();
  ResultBuffers buffers(columns);
  if (!buffers.bind(s)) return fail();
  for (;;) {
    const int rc = mysql_stmt_fetch(s);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return fail();
    bool grown = false;
    row(buffers.values(s, grown));
    if (grown && !buffers.bind(s)) return fail();
  }
  mysql_stmt_free_result(s);
  return {};
}

// A stop kills the statement (KILL QUERY) while it runs or its rows arrive;
// the session itself stays.
Result<void> Connection::fetch(const Statement& statement, const TableInfo& table,
                               const std::vector<std::string>& names, json::RowsWriter& out,
                               Cancel* cancel) {
  const RowLayout<Rule> layout(table, names, &read_of);
  const Cancel::Running running(
      cancel, [options = options_, id = mysql_thread_id(m_)] { kill_query(*options, id); });
  if (running.stopped_before()) return fail(cancelled_message);
  auto s = run(statement);
  if (!s) return std::unexpected(std::move(s.error()));
  const std::vector<Arrival> reported = arrivals(*s);
  Documents documents{document_depth, {}};
  return for_each_row(*this, *s, [&](const std::vector<std::optional<std::string_view>>& row) {
    layout.write_row(out, [&](int column, Rule rule) {
      const auto i = static_cast<std::size_t>(column);
      if (i >= row.size() || !row[i]) return out.null();
      const Read read = arrived_as(rule, i < reported.size() ? reported[i] : Arrival{});
      put_value(read, *row[i], out, documents);
    });
    if (out.count() == 1) out.reserve_like_first(mysql_stmt_num_rows(*s));
  });
}

// The server reports the key it generated; it is the new row's only known
// value when it is the table's single integer primary key.
Result<MutationResult> Connection::insert(const Statement& statement, const TableInfo& table) {
  auto s = run(statement, Outcome::Unknown);
  if (!s) return std::unexpected(std::move(s.error()));
  MutationResult out;
  out.rows_affected = mysql_stmt_affected_rows(*s);
  const std::uint64_t id = mysql_stmt_insert_id(*s);
  if (mysql_stmt_field_count(*s) != 0) mysql_stmt_free_result(*s);
  if (out.rows_affected == 1 && id != 0) {
    out.last_insert_id = json::Value(id);
    const ColumnInfo* key = nullptr;
    std::size_t keys = 0;
    for (const ColumnInfo& c : table.columns) {
      if (c.primary_key) {
        ++keys;
        key = &c;
      }
    }
    if (keys == 1 && text::icontains(key->data_type, "INT")) {
      json::Object row;
      row.emplace(key->name, json::Value(id));
      out.rows.emplace_back(std::move(row));
    }
  }
  return out;
}

Result<CatalogQueries> Connection::catalog_queries() {
  auto schemas = query(catalog_schemas_query);
  if (!schemas) return std::unexpected(std::move(schemas.error()));
  CatalogQueries out;
  while (MYSQL_ROW row = mysql_fetch_row(schemas->get())) {
    const unsigned long* lengths = mysql_fetch_lengths(schemas->get());
    if (row[0] == nullptr) return std::unexpected(null_catalog_column("schema_name"));
    // A name the server itself reported, quoted all the same.
    std::string literal(2 * lengths[0] + 3, '\0');
    literal[0] = '\'';
    const unsigned long n = mysql_real_escape_string(m_, literal.data() + 1, row[0], lengths[0]);
    literal.resize(n + 1);
    literal += '\'';
    const bool first = out.columns.empty();
    out.columns += first ? columns_head : std::string_view(" UNION ALL ");
    out.columns.append(columns_branch).append(literal);
    if (!first) out.base_tables += " UNION ALL ";
    out.base_tables.append(base_tables_branch).append(literal);
  }
  if (mysql_errno(m_) != 0) return std::unexpected(error());
  if (!out.columns.empty()) out.columns += columns_tail;
  return out;
}

namespace {

// The result's columns named in `names`, in that order, whatever the letter
// case the server gives them.
template <std::size_t N>
Result<std::array<unsigned, N>> named_fields(MYSQL_RES* res, const char* const (&names)[N]) {
  std::array<unsigned, N> col{};
  const unsigned nfields = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  for (std::size_t k = 0; k < N; ++k) {
    unsigned f = 0;
    while (f < nfields &&
           !text::iequals(std::string_view(fields[f].name, fields[f].name_length), names[k]))
      ++f;
    if (f == nfields) return std::unexpected(missing_catalog_column(names[k]));
    col[k] = f;
  }
  return col;
}

}  // namespace

Result<std::vector<CatalogRow>> Connection::catalog_rows() {
  auto sql = catalog_queries();
  if (!sql) return std::unexpected(std::move(sql.error()));
  if (sql->columns.empty()) return std::vector<CatalogRow>{};

  std::unordered_set<std::string> base_tables;
  {
    auto result = query(sql->base_tables.c_str());
    if (!result) return std::unexpected(std::move(result.error()));
    MYSQL_RES* res = result->get();
    const char* const names[] = {"table_schema", "table_name"};
    auto col = named_fields(res, names);
    if (!col) return std::unexpected(std::move(col.error()));
    base_tables.reserve(mysql_num_rows(res));
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      const unsigned long* lengths = mysql_fetch_lengths(res);
      for (std::size_t k = 0; k < 2; ++k) {
        if (row[(*col)[k]] == nullptr) return std::unexpected(null_catalog_column(names[k]));
      }
      base_tables.insert(table_key({row[(*col)[0]], lengths[(*col)[0]]},
                                   {row[(*col)[1]], lengths[(*col)[1]]}));
    }
    if (mysql_errno(m_) != 0) return std::unexpected(error());
  }

  auto result = query(sql->columns.c_str());
  if (!result) return std::unexpected(std::move(result.error()));
  MYSQL_RES* res = result->get();
  const char* const names[] = {"table_schema", "table_name",  "column_name", "data_type",
                               "column_type",  "is_nullable", "column_key"};
  constexpr std::size_t count = std::size(names);
  auto col = named_fields(res, names);
  if (!col) return std::unexpected(std::move(col.error()));

  std::vector<CatalogRow> rows;
  rows.reserve(mysql_num_rows(res));
  std::string key;
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    const unsigned long* lengths = mysql_fetch_lengths(res);
    std::string_view v[count];
    for (std::size_t k = 0; k < count; ++k) {
      const unsigned c = (*col)[k];
      if (row[c] == nullptr) {
        // column_key is empty, never NULL; a NULL anywhere is a surprise.
        return std::unexpected(null_catalog_column(names[k]));
      }
      v[k] = std::string_view(row[c], lengths[c]);
    }
    // A view's columns, or a table's that went since the list was read.
    key.assign(v[0]).append(1, '\0').append(v[1]);
    if (!base_tables.contains(key)) continue;
    rows.push_back(CatalogRow{std::string(v[0]), std::string(v[1]),
                              ColumnInfo{
                                  .name = std::string(v[2]),
                                  .data_type = std::string(v[3]),
                                  .native_type = std::string(v[4]),
                                  .nullable = v[5] == "YES",
                                  .primary_key = v[6] == "PRI",
                              }});
  }
  if (mysql_errno(m_) != 0) return std::unexpected(error());
  return rows;
}

}  // namespace

Result<std::shared_ptr<Pool>> open(std::string_view url, const PoolSettings& settings) {
  auto options = parse_url(url);
  if (!options) return std::unexpected(std::move(options.error()));
  init_library();
  auto opener = [o = std::make_shared<const ConnectOptions>(std::move(*options))](
                    std::chrono::steady_clock::time_point deadline) {
    return connect(o, deadline);
  };
  return open_pool(std::move(opener), settings);
}

}  // namespace db::mysql
