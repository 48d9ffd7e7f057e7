// The readers of DATABASE_URL (sqlite:, mysql:, and libpq's reading of
// postgres: URLs and conninfo) and of PORT and HOST. Properties: no crash or
// sanitizer report; what a reader accepts is usable as it will be used (no
// NUL inside a value handed to a C library, which would cut it short); a port
// or address read back from its own text is the same.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "config/config.hpp"
#include "db/mysql/mysql_url.hpp"
#include "db/postgres/postgres_url.hpp"
#include "db/sqlite/sqlite_url.hpp"

namespace {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

void check_mysql(std::string_view url) {
  auto o = db::mysql::parse_url(url);
  if (!o) {
    fuzz::check(o.error().message.starts_with("invalid "), "mysql: message", o.error().message);
    return;
  }
  fuzz::check(!has_nul(o->host), "mysql: NUL in host", std::string(url));
  for (const auto* part : {&o->user, &o->password, &o->database, &o->socket, &o->ssl_ca,
                           &o->ssl_capath, &o->ssl_cert, &o->ssl_key, &o->ssl_crl, &o->ssl_crlpath,
                           &o->ssl_cipher, &o->tls_version, &o->init_command})
    if (*part) fuzz::check(!has_nul(**part), "mysql: NUL in a value", std::string(url));
  fuzz::check(!has_nul(o->charset) && !o->charset.empty(), "mysql: charset", std::string(url));
  fuzz::check(o->port != 0, "mysql: port 0");
}

void check_sqlite(std::string_view url) {
  auto t = db::sqlite::parse_url(url);
  if (!t) {
    fuzz::check(t.error().message.starts_with("invalid sqlite URL: "), "sqlite: message",
                t.error().message);
    return;
  }
  fuzz::check(!t->filename.empty() && !has_nul(t->filename), "sqlite: file name", std::string(url));
  fuzz::check((t->flags & SQLITE_OPEN_URI) != 0, "sqlite: flags");
  if (!t->memory)
    fuzz::check(!t->filename.starts_with("file:"), "sqlite: file name read as a URI", t->filename);
  const int access = t->flags & (SQLITE_OPEN_READONLY | SQLITE_OPEN_READWRITE);
  fuzz::check(access == SQLITE_OPEN_READONLY || access == SQLITE_OPEN_READWRITE,
              "sqlite: access flags");
}

void check_config(std::string_view text) {
  if (auto port = config::parse_port(text)) {
    fuzz::check(config::parse_port(std::to_string(*port)) == *port, "port does not read back");
  } else {
    const std::string& m = port.error().message;
    fuzz::check(m == "cannot parse integer from empty string" ||
                    m == "invalid digit found in string" ||
                    m == "number too large to fit in target type",
                "port message", m);
  }
  if (auto ip = config::parse_ip(text)) {
    const auto again = config::parse_ip(ip->ip());
    fuzz::check(again.has_value() && again->ipv6 == ip->ipv6 && again->bytes == ip->bytes,
                "address does not read back", ip->ip());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // the readers see the input under each scheme they are chosen by
  if (in.starts_with("mysql:")) {
    check_mysql(in);
  } else if (in.starts_with("sqlite:")) {
    check_sqlite(in);
  } else if (in.starts_with("postgres")) {
    (void)db::postgres::check_url(in);
  } else {
    check_mysql("mysql://" + std::string(in));
    check_sqlite("sqlite:" + std::string(in));
    (void)db::postgres::check_url("postgresql://" + std::string(in));
    (void)db::postgres::check_url(in);  // key=value conninfo
    check_config(in);
  }
  return 0;
}
