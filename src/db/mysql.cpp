#include "db/mysql.hpp"

#include <mysql.h>
#include <poll.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "db/mysql_open.hpp"

namespace db::mysql {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* pool_timeout = "pool timed out while waiting for an open connection";
// Distinct statements kept prepared on one connection; the least recently
// used one is closed beyond this (the server caps prepared statements).
constexpr std::size_t statement_cache_size = 64;

constexpr const char* catalog_query =
    "SELECT t.table_schema,t.table_name,c.column_name,c.data_type,c.column_type,c.is_nullable,"
    "c.column_key FROM information_schema.tables t JOIN information_schema.columns c ON "
    "c.table_schema=t.table_schema AND c.table_name=t.table_name WHERE t.table_type='BASE TABLE' "
    "AND t.table_schema NOT IN ('mysql','information_schema','performance_schema','sys') ORDER BY "
    "t.table_schema,t.table_name,c.ordinal_position";

std::once_flag library_once;
void init_library() {
  std::call_once(library_once, [] { mysql_library_init(0, nullptr, nullptr); });
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Errors from the client library itself (not sent by the server).
bool client_error(unsigned code) { return (code >= 2000 && code < 3000) || (code >= 5000 && code < 6000); }

// The connection is gone after these: server gone away, lost during a query,
// not connected, and the server's own "connection was killed".
bool connection_lost(unsigned code) {
  return code == 2006 || code == 2013 || code == 2055 || code == 2026 || code == 2056 || code == 1927 ||
         code == 2014 /* out of sync: state unknown */;
}

// A lost connection whose statement had been sent: the server may have run
// (and in autocommit, committed) it before it went away. "Server has gone
// away" (2006) comes from a failed send, so the statement never arrived.
bool lost_after_sending(unsigned code) { return connection_lost(code) && code != 2006; }

Error database_error(unsigned code, const char* sqlstate, const char* message) {
  std::string text = message ? message : "";
  if (client_error(code)) return Error(text.empty() ? "lost connection to the database" : text);
  std::string state = sqlstate ? sqlstate : "";
  if (state.empty()) return Error("error returned from database: " + std::to_string(code) + ": " + text);
  return Error("error returned from database: " + std::to_string(code) + " (" + state + "): " + text);
}

Result<SslMode> ssl_mode_of(std::string_view v) {
  const std::pair<std::string_view, SslMode> modes[] = {
      {"DISABLED", SslMode::Disabled}, {"PREFERRED", SslMode::Preferred}, {"REQUIRED", SslMode::Required},
      {"VERIFY_CA", SslMode::VerifyCa}, {"VERIFY_IDENTITY", SslMode::VerifyIdentity}};
  for (const auto& [name, mode] : modes) {
    if (ascii_iequal(name, v)) return mode;
  }
  return fail("invalid ssl-mode in database URL: " + std::string(v) +
              " (expected DISABLED, PREFERRED, REQUIRED, VERIFY_CA or VERIFY_IDENTITY)");
}

Result<ConnectOptions> parse(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fail("invalid database URL: " + parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  if (!ascii_iequal(u.scheme(), "mysql")) return fail("invalid database URL: scheme must be mysql");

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
      {"user name", &o.user}, {"password", &o.password}, {"database name", &o.database},
      {"socket", &o.socket},  {"ssl-ca", &o.ssl_ca}};
  if (o.host.find('\0') != std::string::npos) return fail("invalid database URL: NUL in the host");
  if (o.charset.find('\0') != std::string::npos) return fail("invalid database URL: NUL in the charset");
  for (const auto& [what, value] : parts) {
    if (*value && (*value)->find('\0') != std::string::npos)
      return fail(std::string("invalid database URL: NUL in the ") + what);
  }
  return o;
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

class Connection final : public PooledConnection {
 public:
  explicit Connection(MYSQL* m) : m_(m) {}
  ~Connection() override {
    order_.clear();
    cache_.clear();  // statements are closed before the connection
    mysql_close(m_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // An idle session receives nothing unless the server is closing it
  // (KILL, wait_timeout, shutdown), so a readable socket means it is gone.
  bool alive() override {
    pollfd p{static_cast<int>(mysql_get_socket(m_)), POLLIN, 0};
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
        return fail("statement has " + std::to_string(mysql_stmt_param_count(s)) + " placeholders but " +
                    std::to_string(binds.size()) + " values were given");
      }
      if (!binds.empty() && mysql_stmt_bind_param(s, binds.data())) return std::unexpected(error(s));
      if (mysql_stmt_execute(s) == 0) return s;
      // 1615: the server dropped the cached form after a schema change; a
      // fresh prepare of the same text is what it asks for.
      if (mysql_stmt_errno(s) == 1615 && attempt == 0) {
        forget(statement.sql);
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
    if (mysql_real_query(m_, "ROLLBACK", 8) != 0 || (m_->server_status & SERVER_STATUS_IN_TRANS) != 0) {
      broken = true;
    }
  }

  MYSQL* raw() const noexcept { return m_; }

 private:
  static Result<void> bind(const json::Value& v, ParamSlot& slot, MYSQL_BIND& b) {
    std::memset(&b, 0, sizeof b);
    return std::visit(
        overloaded{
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
    if (auto it = cache_.find(sql); it != cache_.end()) {
      order_.splice(order_.end(), order_, it->second.position);
      return it->second.stmt.get();
    }
    StmtPtr s(mysql_stmt_init(m_));
    if (!s) return std::unexpected(error());
    if (mysql_stmt_prepare(s.get(), sql.data(), sql.size()) != 0) return std::unexpected(error(s.get()));
    if (cache_.size() >= statement_cache_size) {
      cache_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(sql);
    auto [it, _] = cache_.emplace(sql, Prepared{std::move(s), std::prev(order_.end())});
    return it->second.stmt.get();
  }

  void forget(const std::string& sql) {
    if (auto it = cache_.find(sql); it != cache_.end()) {
      order_.erase(it->second.position);
      cache_.erase(it);
    }
  }

  struct Prepared {
    StmtPtr stmt;
    std::list<std::string>::iterator position;
  };

  MYSQL* m_;
  std::unordered_map<std::string, Prepared> cache_;
  std::list<std::string> order_;  // least recently used first
};

Result<std::unique_ptr<PooledConnection>> connect(const ConnectOptions& o, Clock::time_point deadline) {
  init_library();
  const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now());
  if (left.count() <= 0) return fail(pool_timeout);

  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return fail("out of memory while connecting to the database");
  auto conn = std::make_unique<Connection>(m);

  unsigned int timeout = static_cast<unsigned int>(std::min<long long>(left.count(), 3600));
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, o.charset.c_str());
  // The URL names a host and port (or a socket); "localhost" must not
  // silently switch to the client's default socket.
  unsigned int protocol = o.socket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  if (o.ssl_ca) mysql_options(m, MYSQL_OPT_SSL_CA, o.ssl_ca->c_str());
  my_bool yes = 1;
  switch (o.ssl_mode) {
    case SslMode::Disabled:
      break;
    case SslMode::Preferred:
      // TLS when the server offers it, plain otherwise.
      mysql_ssl_set(m, nullptr, nullptr, o.ssl_ca ? o.ssl_ca->c_str() : nullptr, nullptr, nullptr);
      break;
    case SslMode::Required:
      mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &yes);
      break;
    case SslMode::VerifyCa:
    case SslMode::VerifyIdentity:
      mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &yes);
      mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
      break;
  }

  // FOUND_ROWS: an UPDATE reports the rows it matched, as the other
  // backends do, not only those whose values changed.
  if (!mysql_real_connect(m, o.host.c_str(), o.user ? o.user->c_str() : nullptr,
                          o.password ? o.password->c_str() : nullptr, o.database ? o.database->c_str() : nullptr,
                          o.port, o.socket ? o.socket->c_str() : nullptr, CLIENT_FOUND_ROWS)) {
    if (Clock::now() >= deadline && (mysql_errno(m) == 2002 || mysql_errno(m) == 2003 || mysql_errno(m) == 2013)) {
      return fail(pool_timeout);
    }
    return fail(mysql_error(m));
  }
  // The client falls back to plain text when the server offers no TLS;
  // these modes must not.
  if (o.ssl_mode != SslMode::Disabled && o.ssl_mode != SslMode::Preferred && mysql_get_ssl_cipher(m) == nullptr) {
    return fail("TLS is required (ssl-mode) but the server did not enable it for this connection");
  }
  return std::unique_ptr<PooledConnection>(std::move(conn));
}


// Every selected column is a JSON document as text; reads all rows.
Result<std::vector<std::vector<std::optional<std::string>>>> fetch_all(Connection& conn, MYSQL_STMT* s) {
  std::vector<std::vector<std::optional<std::string>>> rows;
  const unsigned columns = mysql_stmt_field_count(s);
  if (columns == 0) return rows;
  if (mysql_stmt_store_result(s) != 0) {
    Error e = conn.error(s);
    mysql_stmt_free_result(s);
    return std::unexpected(std::move(e));
  }
  std::vector<MYSQL_BIND> binds(columns);
  std::vector<unsigned long> lengths(columns);
  std::vector<my_bool> nulls(columns);
  std::vector<my_bool> errors(columns);
  for (unsigned i = 0; i < columns; ++i) {
    std::memset(&binds[i], 0, sizeof binds[i]);
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].length = &lengths[i];
    binds[i].is_null = &nulls[i];
    binds[i].error = &errors[i];
  }
  if (mysql_stmt_bind_result(s, binds.data())) {
    Error e = conn.error(s);
    mysql_stmt_free_result(s);
    return std::unexpected(std::move(e));
  }
  for (;;) {
    const int rc = mysql_stmt_fetch(s);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) {
      Error e = conn.error(s);
      mysql_stmt_free_result(s);
      return std::unexpected(std::move(e));
    }
    // Buffers are empty, so every non-empty value is "truncated"; each is
    // then read whole into a buffer of its own size.
    auto& row = rows.emplace_back(columns);
    for (unsigned i = 0; i < columns; ++i) {
      if (nulls[i]) continue;
      std::string value(lengths[i], '\0');
      if (lengths[i] > 0) {
        MYSQL_BIND one;
        std::memset(&one, 0, sizeof one);
        unsigned long got = 0;
        one.buffer_type = MYSQL_TYPE_STRING;
        one.buffer = value.data();
        one.buffer_length = value.size();
        one.length = &got;
        if (mysql_stmt_fetch_column(s, &one, i, 0) != 0) continue;
        value.resize(std::min<unsigned long>(got, value.size()));
      }
      row[i] = std::move(value);
    }
  }
  mysql_stmt_free_result(s);
  return rows;
}

json::Value read_json(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  auto parsed = json::parse(*text);
  return parsed ? std::move(*parsed) : json::Value(nullptr);
}

Result<std::vector<TableInfo>> read_catalog(Connection& conn) {
  auto result = conn.query(catalog_query);
  if (!result) return std::unexpected(std::move(result.error()));
  MYSQL_RES* res = result->get();
  const char* names[] = {"table_schema", "table_name",  "column_name", "data_type",
                         "column_type",  "is_nullable", "column_key"};
  constexpr int count = 7;
  int col[count];
  const unsigned nfields = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  for (int k = 0; k < count; ++k) {
    col[k] = -1;
    // Servers differ in the letter case of information_schema column names.
    for (unsigned f = 0; f < nfields; ++f) {
      if (ascii_iequal(std::string_view(fields[f].name, fields[f].name_length), names[k])) {
        col[k] = static_cast<int>(f);
        break;
      }
    }
    if (col[k] < 0) return fail(std::string("no column found for name: ") + names[k]);
  }

  std::vector<TableInfo> tables;
  std::map<std::pair<std::string, std::string>, std::size_t> index;
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    unsigned long* lengths = mysql_fetch_lengths(res);
    std::string v[count];
    for (int k = 0; k < count; ++k) {
      const int c = col[k];
      if (row[c] == nullptr) {
        // column_key is empty, never NULL; a NULL anywhere is a surprise.
        return fail(std::string("error occurred while decoding column \"") + names[k] + "\": unexpected null");
      }
      v[k].assign(row[c], lengths[c]);
    }
    auto [it, fresh] = index.try_emplace(std::make_pair(v[0], v[1]), tables.size());
    if (fresh) tables.push_back(TableInfo{v[0], v[1], {}});
    tables[it->second].columns.push_back(ColumnInfo{
        .name = v[2],
        .data_type = v[3],
        .native_type = v[4],
        .nullable = v[5] == "YES",
        .primary_key = v[6] == "PRI",
    });
  }
  if (mysql_errno(conn.raw()) != 0) return std::unexpected(conn.error());
  return tables;
}

Result<std::shared_ptr<Pool>> open_pool(std::string_view url, const PoolSettings& settings) {
  auto options = parse_url(url);
  if (!options) return std::unexpected(std::move(options.error()));
  init_library();

  auto pool = Pool::create(
      [o = std::move(*options)](Clock::time_point deadline) { return connect(o, deadline); }, settings);
  auto got = take_first_connection(*pool);
  if (!got) return std::unexpected(std::move(got.error()));
  return pool;
}

}  // namespace

Result<ConnectOptions> parse_url(std::string_view url) {
  try {
    return parse(url);
  } catch (const std::exception& e) {
    return fail(std::string("invalid database URL: ") + e.what());
  }
}

Result<std::shared_ptr<Pool>> open(std::string_view url, const PoolSettings& settings) {
  return open_pool(url, settings);
}

Result<std::shared_ptr<Pool>> open(std::string_view url) { return open_pool(url, PoolSettings{}); }

void inspect(const std::shared_ptr<Pool>& pool, Callback<std::vector<TableInfo>> done) {
  with_connection<Connection, std::vector<TableInfo>>(pool, std::move(done), [](Connection& conn) { return read_catalog(conn); });
}

void fetch(const std::shared_ptr<Pool>& pool, Statement statement, TableInfo /*table*/,
           std::vector<std::string> names, Callback<std::vector<json::Value>> done) {
  with_connection<Connection, std::vector<json::Value>>(
      pool, std::move(done),
      [statement = std::move(statement), names = std::move(names)](Connection& conn) -> Result<std::vector<json::Value>> {
        auto s = conn.run(statement);
        if (!s) return std::unexpected(std::move(s.error()));
        auto rows = fetch_all(conn, *s);
        if (!rows) return std::unexpected(std::move(rows.error()));
        std::vector<json::Value> out;
        out.reserve(rows->size());
        for (const auto& row : *rows) {
          json::Object object;
          for (std::size_t i = 0; i < names.size(); ++i) {
            object.insert_or_assign(names[i], i < row.size() ? read_json(row[i]) : json::Value(nullptr));
          }
          out.emplace_back(std::move(object));
        }
        return out;
      });
}

void insert(const std::shared_ptr<Pool>& pool, Statement statement, TableInfo table,
            Callback<MutationResult> done) {
  with_connection<Connection, MutationResult>(
      pool, std::move(done),
      [statement = std::move(statement), table = std::move(table)](Connection& conn) -> Result<MutationResult> {
        auto s = conn.run(statement, Outcome::Unknown);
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
          if (keys == 1 && ascii_upper(key->data_type).find("INT") != std::string::npos) {
            json::Object row;
            row.emplace(key->name, json::Value(id));
            out.rows.emplace_back(std::move(row));
          }
        }
        return out;
      });
}

void execute(const std::shared_ptr<Pool>& pool, Statement statement, Callback<std::uint64_t> done) {
  with_connection<Connection, std::uint64_t>(pool, std::move(done),
                                 [statement = std::move(statement)](Connection& conn) -> Result<std::uint64_t> {
                                   auto s = conn.run(statement, Outcome::Unknown);
                                   if (!s) return std::unexpected(std::move(s.error()));
                                   const std::uint64_t n = mysql_stmt_affected_rows(*s);
                                   if (mysql_stmt_field_count(*s) != 0) mysql_stmt_free_result(*s);
                                   return n == static_cast<std::uint64_t>(-1) ? 0 : n;
                                 });
}

void transaction(const std::shared_ptr<Pool>& pool, std::vector<Statement> statements,
                 Callback<std::vector<std::uint64_t>> done) {
  with_connection<Connection, std::vector<std::uint64_t>>(
      pool, std::move(done),
      [statements = std::move(statements)](Connection& conn) -> Result<std::vector<std::uint64_t>> {
        if (auto begun = conn.exec_simple("BEGIN"); !begun) return std::unexpected(std::move(begun.error()));
        std::vector<std::uint64_t> counts;
        counts.reserve(statements.size());
        for (const Statement& statement : statements) {
          auto s = conn.run(statement);
          if (!s) {
            conn.settle();  // rolls back
            return std::unexpected(std::move(s.error()));
          }
          const std::uint64_t n = mysql_stmt_affected_rows(*s);
          if (mysql_stmt_field_count(*s) != 0) mysql_stmt_free_result(*s);
          counts.push_back(n == static_cast<std::uint64_t>(-1) ? 0 : n);
        }
        if (auto committed = conn.exec_simple("COMMIT", Outcome::Unknown); !committed) {
          conn.settle();
          return std::unexpected(std::move(committed.error()));
        }
        return counts;
      });
}

}  // namespace db::mysql
