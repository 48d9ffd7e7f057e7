#include "db/sqlite.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "db/sqlite_column.hpp"
#include "db/sqlite_open.hpp"
#include "text/utf8.hpp"

namespace db::sqlite {

namespace {

using Clock = std::chrono::steady_clock;

// Distinct statements kept prepared on one connection; the least recently
// used one is finalized beyond this.
constexpr std::size_t statement_cache_size = 100;
constexpr int busy_timeout_ms = 5000;

// ---------------------------------------------------------------------------
// URL

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    const int hi = i + 2 < in.size() ? hex_digit(in[i + 1]) : -1;
    const int lo = i + 2 < in.size() ? hex_digit(in[i + 2]) : -1;
    if (hi < 0 || lo < 0) return fail("invalid sqlite URL: bad percent-encoding");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string memory_name() {
  static std::atomic<std::uint64_t> counter{0};
  // A name starting with "/" makes memdb share the database between the
  // connections of this process that open it.
  return "file:/quarrow-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "?vfs=memdb";
}

}  // namespace

// sqlite:PATH, sqlite://PATH, sqlite::memory:, each with an optional
// ?mode=ro|rw|rwc|memory (default rw: the file must exist).
Result<Target> parse_url(std::string_view url) {
  std::string_view rest = url.substr(std::string_view("sqlite:").size());
  if (rest.starts_with("//")) rest.remove_prefix(2);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  auto path = percent_decode(rest);
  if (!path) return std::unexpected(std::move(path.error()));

  std::string mode = "rw";
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto key = percent_decode(pair.substr(0, eq));
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key) return std::unexpected(std::move(key.error()));
    if (!value) return std::unexpected(std::move(value.error()));
    if (*key != "mode") return fail("invalid sqlite URL: unknown parameter " + *key);
    if (*value != "ro" && *value != "rw" && *value != "rwc" && *value != "memory") {
      return fail("invalid sqlite URL: unknown mode " + *value);
    }
    mode = *value;
  }

  Target t;
  t.flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
  if (*path == ":memory:" || mode == "memory") {
    t.memory = true;
    t.filename = memory_name();
    t.flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    return t;
  }
  if (path->empty()) return fail("invalid sqlite URL: no database file named");
  if (path->find('\0') != std::string::npos) return fail("invalid sqlite URL: NUL in the file name");
  // With URI names on, a path that happens to begin with "file:" would be
  // read as a URI; "./" keeps it a plain file name.
  t.filename = path->starts_with("file:") ? "./" + *path : *path;
  if (mode == "ro") {
    t.flags |= SQLITE_OPEN_READONLY;
  } else if (mode == "rw") {
    t.flags |= SQLITE_OPEN_READWRITE;
  } else {
    t.flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  }
  return t;
}

namespace {

// ---------------------------------------------------------------------------
// Connections

Error database_error(sqlite3* db) {
  return Error("error returned from database: (code: " + std::to_string(sqlite3_extended_errcode(db)) + ") " +
               sqlite3_errmsg(db));
}

struct Finalize {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, Finalize>;

struct Close {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using DbPtr = std::unique_ptr<sqlite3, Close>;

Result<DbPtr> open_database(const Target& t) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(t.filename.c_str(), &raw, t.flags, nullptr);
  DbPtr db(raw);
  if (rc != SQLITE_OK) {
    if (!db) return fail("error returned from database: (code: 7) out of memory");
    return std::unexpected(database_error(db.get()));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  // The client's own session defaults: wait for locks instead of failing at
  // once, and enforce foreign keys.
  sqlite3_busy_timeout(db.get(), busy_timeout_ms);
  if (sqlite3_exec(db.get(), "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(database_error(db.get()));
  }
  return db;
}

// Resets a statement taken from the cache when the work with it is done, so
// it holds no lock and no bound value while it waits for its next use.
class Active {
 public:
  explicit Active(sqlite3_stmt* s) noexcept : s_(s) {}
  ~Active() {
    if (s_) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  Active(Active&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  Active(const Active&) = delete;
  Active& operator=(const Active&) = delete;
  Active& operator=(Active&&) = delete;

  // nullptr for a text without any statement (blank or only comments).
  sqlite3_stmt* get() const noexcept { return s_; }

 private:
  sqlite3_stmt* s_;
};

class Connection final : public PooledConnection {
 public:
  Connection(DbPtr db, std::shared_ptr<std::mutex> write_gate)
      : db_(std::move(db)), write_gate_(std::move(write_gate)) {}

  // Held by every write of the pool's connections for its whole run. SQLite
  // takes one writer at a time anyway; queueing writers here instead of in
  // its busy handler (which sleeps in steps of up to 100 ms) keeps the wait of
  // each writer close to the time the writers before it need.
  std::unique_lock<std::mutex> write_turn() { return std::unique_lock(*write_gate_); }

  // A local file or memory database does not go away under an open handle.
  bool alive() override { return true; }

  sqlite3* db() const noexcept { return db_.get(); }

  // The prepared form of `sql`, from the cache or prepared now.
  Result<Active> prepare(const std::string& sql) {
    if (auto it = index_.find(sql); it != index_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return Active(it->second->second.get());
    }
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v3(db(), sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &raw, &tail);
    StmtPtr stmt(raw);
    if (rc != SQLITE_OK) return std::unexpected(database_error(db()));
    if (tail && !only_blank(std::string_view(tail, sql.data() + sql.size() - tail))) {
      return fail("only one statement can be run at a time");
    }
    if (!stmt) return Active(nullptr);
    lru_.emplace_front(sql, std::move(stmt));
    index_.emplace(lru_.front().first, lru_.begin());
    if (lru_.size() > statement_cache_size) {
      index_.erase(lru_.back().first);
      lru_.pop_back();
    }
    return Active(lru_.front().second.get());
  }

  // Runs a statement of the service's own (BEGIN, COMMIT, ROLLBACK).
  Result<void> exec(const std::string& sql) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (stmt->get() && sqlite3_step(stmt->get()) != SQLITE_DONE) {
      return std::unexpected(database_error(db()));
    }
    return {};
  }

  // A connection goes back to the pool only outside any transaction; if a
  // rollback cannot close one, the connection is dropped instead.
  void settle() override {
    if (sqlite3_get_autocommit(db())) return;
    (void)exec("ROLLBACK");
    if (!sqlite3_get_autocommit(db())) broken = true;
  }

 private:
  // True when the rest holds no further statement: only white space,
  // semicolons and comments.
  bool only_blank(std::string_view rest) {
    const std::string text(rest);
    const char* at = text.c_str();
    const char* end = at + text.size();
    while (at < end) {
      const char* tail = nullptr;
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v2(db(), at, static_cast<int>(end - at), &raw, &tail) != SQLITE_OK) return false;
      StmtPtr stmt(raw);
      if (stmt) return false;
      if (tail == nullptr || tail <= at) break;
      at = tail;
    }
    return true;
  }

  DbPtr db_;  // declared first, so it closes after the statements
  std::shared_ptr<std::mutex> write_gate_;
  std::list<std::pair<std::string, StmtPtr>> lru_;  // most recently used first
  std::unordered_map<std::string_view, std::list<std::pair<std::string, StmtPtr>>::iterator> index_;
};

// ---------------------------------------------------------------------------
// Binding

Result<void> bind_value(sqlite3_stmt* stmt, int index, const json::Value& value) {
  return std::visit(
      overloaded{
          [&](std::nullptr_t) -> Result<void> {
            sqlite3_bind_null(stmt, index);
            return {};
          },
          [&](bool b) -> Result<void> {
            sqlite3_bind_int(stmt, index, b ? 1 : 0);
            return {};
          },
          [&](const json::Number& n) -> Result<void> {
            if (auto i = json::as_int64(n)) {
              sqlite3_bind_int64(stmt, index, *i);
              return {};
            }
            if (json::as_uint64(n)) {
              return fail("integer " + n.text +
                          " is out of range for SQLite (it has no unsigned 64-bit integers)");
            }
            if (auto d = json::as_double(n)) {
              sqlite3_bind_double(stmt, index, *d);
              return {};
            }
            return fail("number " + n.text + " is out of range for a double");
          },
          [&](const std::string& s) -> Result<void> {
            sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            return {};
          },
          [&](const auto&) -> Result<void> {
            // Arrays and objects travel as their compact JSON text.
            const std::string text = json::write(value);
            sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            return {};
          }},
      value.storage());
}

// The prepared statement for `statement.sql` with every value bound in order.
Result<Active> query(Connection& conn, const Statement& statement) {
  auto active = conn.prepare(statement.sql);
  if (!active) return active;
  sqlite3_stmt* stmt = active->get();
  const std::size_t expected = stmt ? static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt)) : 0;
  if (expected != statement.params.size()) {
    return fail("statement has " + std::to_string(expected) +
                " parameters but " + std::to_string(statement.params.size()) + " values were given");
  }
  for (std::size_t i = 0; i < statement.params.size(); ++i) {
    auto bound = bind_value(stmt, static_cast<int>(i + 1), statement.params[i]);
    if (!bound) return std::unexpected(std::move(bound.error()));
  }
  return active;
}

// ---------------------------------------------------------------------------
// Decoding

std::string base64(const unsigned char* data, std::size_t size) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (size - i == 1) {
    const unsigned v = data[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (size - i == 2) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// One column of the current row, read the way the column's declared type
// asks for; a value whose storage class does not suit the read gives null
// (or, for text, the empty string).
// How one selected column is decoded, worked out from its declared type once
// per statement rather than once per row.
using Decode = ColumnRule;

Decode decode_for(const ColumnInfo* column) {
  return column_rule(column ? column->data_type : std::string_view());
}

json::Value column_value(sqlite3_stmt* stmt, int i, int count, Decode decode) {
  const bool present = i < count;
  const int storage = present ? sqlite3_column_type(stmt, i) : SQLITE_NULL;
  if (present && storage == SQLITE_NULL) return nullptr;
  switch (decode.read) {
    case Read::Bool:
      if (storage != SQLITE_INTEGER) return nullptr;
      return sqlite3_column_int64(stmt, i) != 0;
    case Read::Integer:
      if (storage != SQLITE_INTEGER) return nullptr;
      return json::Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
    case Read::Double:
      if (storage != SQLITE_FLOAT) return nullptr;
      return json::Value::from_double(sqlite3_column_double(stmt, i));
    case Read::Bytes: {
      if (storage != SQLITE_BLOB && storage != SQLITE_TEXT) return nullptr;
      const void* data = storage == SQLITE_BLOB ? sqlite3_column_blob(stmt, i) : sqlite3_column_text(stmt, i);
      const int size = sqlite3_column_bytes(stmt, i);
      return base64(static_cast<const unsigned char*>(data), static_cast<std::size_t>(size));
    }
    case Read::Text: {
      std::string text;
      if (storage == SQLITE_TEXT) {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        text.assign(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
        if (!text::is_utf8(text)) text.clear();
      }
      if (decode.json) {
        if (auto parsed = json::parse(text)) return std::move(*parsed);
      }
      return text;
    }
  }
  return nullptr;
}

// The layout of the rows of one statement: which column goes under which
// name and how it is decoded. The i-th name labels column i; when a name
// repeats, its last column wins. Entries are in key order, so each row's
// object is built by appending at its end.
class RowShape {
 public:
  RowShape(const TableInfo& table, const std::vector<std::string>& names) {
    std::vector<std::size_t> order(names.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
    entries_.reserve(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
      const std::size_t i = order[k];
      if (k + 1 < order.size() && names[order[k + 1]] == names[i]) continue;  // a later column wins
      entries_.push_back(Entry{&names[i], static_cast<int>(i), decode_for(table.column(names[i]))});
    }
  }

  // The current row of `stmt` as an object keyed by the names.
  json::Value row(sqlite3_stmt* stmt) const {
    const int count = sqlite3_column_count(stmt);
    json::Object out;
    for (const Entry& e : entries_) {
      out.emplace_hint(out.end(), *e.name, column_value(stmt, e.column, count, e.decode));
    }
    return out;
  }

 private:
  struct Entry {
    const std::string* name;
    int column;
    Decode decode;
  };
  std::vector<Entry> entries_;
};

// ---------------------------------------------------------------------------
// Operations


// Steps through the statement to its end; the rows it changed.
Result<std::uint64_t> run_to_end(Connection& conn, sqlite3_stmt* stmt) {
  if (!stmt) return 0;
  const auto before = sqlite3_total_changes64(conn.db());
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return std::unexpected(database_error(conn.db()));
  // A statement that changed nothing (a SELECT, DDL, an UPDATE without
  // matches) leaves the count of an earlier one behind; ignore it then.
  if (sqlite3_total_changes64(conn.db()) == before) return 0;
  return static_cast<std::uint64_t>(sqlite3_changes64(conn.db()));
}

Result<std::vector<TableInfo>> read_catalog(Connection& conn) {
  auto prepare_once = [&](const std::string& sql) -> Result<StmtPtr> {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(conn.db(), sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
      return std::unexpected(database_error(conn.db()));
    }
    return StmtPtr(raw);
  };
  auto column_index = [](sqlite3_stmt* stmt, std::string_view name) {
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (name == sqlite3_column_name(stmt, i)) return i;
    }
    return -1;
  };
  auto text = [](sqlite3_stmt* stmt, int i, std::string_view name) -> Result<std::string> {
    if (i < 0) return fail("no column found for name: " + std::string(name));
    if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
      return fail("error occurred while decoding column \"" + std::string(name) + "\": unexpected null");
    }
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
    return std::string(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
  };
  // Each query yields rows; `each` reads one.
  auto for_rows = [&](const std::string& sql, auto each) -> Result<void> {
    auto stmt = prepare_once(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (!*stmt) return {};
    int rc;
    while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
      auto r = each(stmt->get());
      if (!r) return r;
    }
    if (rc != SQLITE_DONE) return std::unexpected(database_error(conn.db()));
    return {};
  };

  std::vector<std::string> schemas;
  auto listed = for_rows("PRAGMA database_list", [&](sqlite3_stmt* s) -> Result<void> {
    auto name = text(s, column_index(s, "name"), "name");
    if (!name) return std::unexpected(std::move(name.error()));
    if (*name != "temp") schemas.push_back(std::move(*name));
    return {};
  });
  if (!listed) return std::unexpected(std::move(listed.error()));

  std::vector<TableInfo> tables;
  for (const auto& schema : schemas) {
    const std::string qschema = quote_ident(Backend::Sqlite, schema);
    std::vector<std::string> names;
    auto read = for_rows("SELECT name FROM " + qschema +
                             ".sqlite_schema WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name",
                         [&](sqlite3_stmt* s) -> Result<void> {
                           auto name = text(s, column_index(s, "name"), "name");
                           if (!name) return std::unexpected(std::move(name.error()));
                           names.push_back(std::move(*name));
                           return {};
                         });
    if (!read) return std::unexpected(std::move(read.error()));
    for (auto& name : names) {
      std::string qtable;
      for (char c : name) {
        if (c == '\'') qtable.push_back('\'');
        qtable.push_back(c);
      }
      TableInfo table{schema, std::move(name), {}};
      auto columns = for_rows("PRAGMA " + qschema + ".table_info('" + qtable + "')",
                              [&](sqlite3_stmt* s) -> Result<void> {
                                auto type = text(s, column_index(s, "type"), "type");
                                if (!type) return std::unexpected(std::move(type.error()));
                                auto cname = text(s, column_index(s, "name"), "name");
                                if (!cname) return std::unexpected(std::move(cname.error()));
                                const int notnull = column_index(s, "notnull");
                                const int pk = column_index(s, "pk");
                                if (notnull < 0 || pk < 0) return fail("no column found for name: pk");
                                ColumnInfo c;
                                c.name = std::move(*cname);
                                c.data_type = *type;
                                c.native_type = std::move(*type);
                                c.nullable = sqlite3_column_int64(s, notnull) == 0;
                                c.primary_key = sqlite3_column_int64(s, pk) > 0;
                                table.columns.push_back(std::move(c));
                                return {};
                              });
      if (!columns) return std::unexpected(std::move(columns.error()));
      tables.push_back(std::move(table));
    }
  }
  return tables;
}

// The rows of an INSERT ... RETURNING *, reported as a SELECT of the same
// stored values reports them. RETURNING gives the stored values with their
// own storage classes (an integer in a DECIMAL column, a BLOB in a TEXT
// column), which the reads by declared type would turn into null or "".
// Each row is therefore passed through the conversions the select list
// applies: "SELECT CAST(?1 AS {word}),..." with the returned values bound.
Result<MutationResult> read_inserted(Connection& conn, sqlite3_stmt* stmt, const TableInfo& table) {
  MutationResult result;
  if (!stmt) return result;
  std::vector<std::string> names;
  names.reserve(table.columns.size());
  for (const auto& c : table.columns) names.push_back(c.name);

  const int returned = sqlite3_column_count(stmt);
  const std::size_t width = std::min(static_cast<std::size_t>(returned), table.columns.size());
  std::string cast_sql;
  if (width > 0) {
    cast_sql = "SELECT ";
    for (std::size_t i = 0; i < width; ++i) {
      if (i) cast_sql += ',';
      cast_sql += "CAST(?" + std::to_string(i + 1) + " AS ";
      cast_sql += column_rule(table.columns[i].data_type).cast_word();
      cast_sql += ')';
    }
  }

  // Prepared before the INSERT runs; the INSERT statement itself was just
  // used, so making room in the cache never finalizes it.
  std::optional<Active> cast;
  if (width > 0) {
    auto prepared = conn.prepare(cast_sql);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    cast.emplace(std::move(*prepared));
  }
  const RowShape shape(table, names);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (!cast) {
      result.rows.push_back(shape.row(stmt));
      continue;
    }
    sqlite3_stmt* c = cast->get();
    sqlite3_reset(c);
    for (std::size_t i = 0; i < width; ++i) {
      sqlite3_bind_value(c, static_cast<int>(i + 1), sqlite3_column_value(stmt, static_cast<int>(i)));
    }
    if (sqlite3_step(c) != SQLITE_ROW) return std::unexpected(database_error(conn.db()));
    result.rows.push_back(shape.row(c));
  }
  if (rc != SQLITE_DONE) return std::unexpected(database_error(conn.db()));
  result.rows_affected = result.rows.size();
  return result;
}

Result<std::vector<std::uint64_t>> run_transaction(Connection& conn, const std::vector<Statement>& statements) {
  if (auto begun = conn.exec("BEGIN"); !begun) return std::unexpected(std::move(begun.error()));
  auto rollback = [&](Error e) -> Result<std::vector<std::uint64_t>> {
    conn.settle();
    return std::unexpected(std::move(e));
  };
  std::vector<std::uint64_t> counts;
  counts.reserve(statements.size());
  for (const auto& statement : statements) {
    auto active = query(conn, statement);
    if (!active) return rollback(std::move(active.error()));
    auto changed = run_to_end(conn, active->get());
    if (!changed) return rollback(std::move(changed.error()));
    counts.push_back(*changed);
  }
  if (auto committed = conn.exec("COMMIT"); !committed) return rollback(std::move(committed.error()));
  return counts;
}

}  // namespace

Result<std::shared_ptr<Pool>> open(std::string_view url, const PoolSettings& settings) {
  auto target = parse_url(url);
  if (!target) return std::unexpected(std::move(target.error()));

  // An in-memory database lives as long as one connection to it is open; the
  // keeper holds it for the pool's life while pooled connections come and go.
  std::shared_ptr<sqlite3> keeper;
  if (target->memory) {
    auto db = open_database(*target);
    if (!db) return std::unexpected(std::move(db.error()));
    keeper = std::shared_ptr<sqlite3>(db->release(), Close{});
  }

  auto gate = std::make_shared<std::mutex>();
  auto opener = [t = *target, keeper, gate](Clock::time_point) -> Result<std::unique_ptr<PooledConnection>> {
    auto db = open_database(t);
    if (!db) return std::unexpected(std::move(db.error()));
    return std::make_unique<Connection>(std::move(*db), gate);
  };
  auto pool = Pool::create(std::move(opener), settings);

  // Take one connection now, so a missing or unreadable file fails here.
  if (auto r = take_first_connection(*pool); !r) return std::unexpected(std::move(r.error()));
  return pool;
}

Result<std::shared_ptr<Pool>> open(std::string_view url) { return open(url, PoolSettings{}); }

void inspect(const std::shared_ptr<Pool>& pool, Callback<std::vector<TableInfo>> done) {
  with_connection<Connection, std::vector<TableInfo>>(pool, std::move(done), [](Connection& c) { return read_catalog(c); });
}

void fetch(const std::shared_ptr<Pool>& pool, Statement statement, TableInfo table, std::vector<std::string> names,
           Callback<std::vector<json::Value>> done) {
  with_connection<Connection, std::vector<json::Value>>(
      pool, std::move(done),
      [statement = std::move(statement), table = std::move(table),
       names = std::move(names)](Connection& c) -> Result<std::vector<json::Value>> {
        auto active = query(c, statement);
        if (!active) return std::unexpected(std::move(active.error()));
        std::vector<json::Value> rows;
        sqlite3_stmt* stmt = active->get();
        if (!stmt) return rows;
        const RowShape shape(table, names);
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) rows.push_back(shape.row(stmt));
        if (rc != SQLITE_DONE) return std::unexpected(database_error(c.db()));
        return rows;
      });
}

void insert(const std::shared_ptr<Pool>& pool, Statement statement, TableInfo table, Callback<MutationResult> done) {
  with_connection<Connection, MutationResult>(pool, std::move(done),
                      [statement = std::move(statement), table = std::move(table)](Connection& c) -> Result<MutationResult> {
                        auto turn = c.write_turn();
                        auto active = query(c, statement);
                        if (!active) return std::unexpected(std::move(active.error()));
                        return read_inserted(c, active->get(), table);
                      });
}

void execute(const std::shared_ptr<Pool>& pool, Statement statement, Callback<std::uint64_t> done) {
  with_connection<Connection, std::uint64_t>(pool, std::move(done), [statement = std::move(statement)](Connection& c) -> Result<std::uint64_t> {
    auto turn = c.write_turn();
    auto active = query(c, statement);
    if (!active) return std::unexpected(std::move(active.error()));
    return run_to_end(c, active->get());
  });
}

void transaction(const std::shared_ptr<Pool>& pool, std::vector<Statement> statements,
                 Callback<std::vector<std::uint64_t>> done) {
  with_connection<Connection, std::vector<std::uint64_t>>(pool, std::move(done), [statements = std::move(statements)](Connection& c) {
    auto turn = c.write_turn();
    return run_transaction(c, statements);
  });
}

}  // namespace db::sqlite
