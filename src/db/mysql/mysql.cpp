// The MySQL/MariaDB backend: its Connection (db/connection.hpp), and opening
// a pool of them from a mysql: URL.

#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/connection.hpp"
#include "db/mysql/mysql.hpp"
#include "db/mysql/mysql_session.hpp"
#include "db/mysql/mysql_url.hpp"
#include "db/statement_cache.hpp"
#include "json/value.hpp"
#include "text/ascii.hpp"
#include "text/number.hpp"

namespace db::mysql {

namespace {

using Clock = std::chrono::steady_clock;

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

class Connection final : public db::Connection {
 public:
  // Each selected column arrives as its select item made it (rule_of).
  using Rule = const ReadRule*;

  // `options` opened this session; a stop opens another with them.
  Connection(Session session, std::shared_ptr<const ConnectOptions> options)
      : m_(session.release()), options_(std::move(options)) {}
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

  // `outcome` is that of the statement sent, should the connection be lost.
  Error error(Outcome outcome = Outcome::Certain) {
    const unsigned code = mysql_errno(m_);
    if (connection_lost(code)) broken = true;
    return database_error(code, mysql_sqlstate(m_), mysql_error(m_), outcome);
  }
  Error error(MYSQL_STMT* s, Outcome outcome = Outcome::Certain) {
    const unsigned code = mysql_stmt_errno(s);
    if (connection_lost(code)) broken = true;
    return database_error(code, mysql_stmt_sqlstate(s), mysql_stmt_error(s), outcome);
  }

  Result<void> exec_simple(const char* sql, Outcome outcome = Outcome::Certain) {
    if (mysql_real_query(m_, sql, std::strlen(sql)) != 0) return std::unexpected(error(outcome));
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
      Error e = error(s, outcome);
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
                     const std::vector<std::string>& names, RowSink& out, Cancel* cancel) override;
  Result<MutationResult> insert(const Statement& statement, const TableInfo& table,
                                RowSink& out) override;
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

Result<std::unique_ptr<PooledConnection>> connect(
    const std::shared_ptr<const ConnectOptions>& options, Clock::time_point deadline) {
  auto session = open_session(*options, deadline);
  if (!session) return std::unexpected(std::move(session.error()));
  return std::make_unique<Connection>(std::move(*session), options);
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
                               const std::vector<std::string>& names, RowSink& out,
                               Cancel* cancel) {
  const RowLayout<Rule> layout(table, names, &rule_of);
  const Cancel::Running running(
      cancel, [options = options_, id = mysql_thread_id(m_)] { kill_query(*options, id); });
  if (running.stopped_before()) return fail(cancelled_message);
  auto s = run(statement);
  if (!s) return std::unexpected(std::move(s.error()));
  const std::vector<Arrival> reported = arrivals(*s);
  layout.declare(out);
  std::uint64_t count = 0;
  return for_each_row(*this, *s, [&](const std::vector<std::optional<std::string_view>>& row) {
    layout.write_row(out, [&](int column, Rule rule) {
      const auto i = static_cast<std::size_t>(column);
      if (i >= row.size() || !row[i]) return out.null();
      const Read read = read_as(rule, i < reported.size() ? reported[i] : Arrival{});
      put_value(read, *row[i], out, document_depth);
    });
    if (++count == 1) out.expect_rows(mysql_stmt_num_rows(*s));
  });
}

// The server reports the key it generated; it is the new row's only known
// value when it is the table's single integer primary key.
Result<MutationResult> Connection::insert(const Statement& statement, const TableInfo& table,
                                          RowSink& out) {
  auto s = run(statement, Outcome::Unknown);
  if (!s) return std::unexpected(std::move(s.error()));
  MutationResult counts;
  counts.rows_affected = mysql_stmt_affected_rows(*s);
  const std::uint64_t id = mysql_stmt_insert_id(*s);
  if (mysql_stmt_field_count(*s) != 0) mysql_stmt_free_result(*s);
  if (counts.rows_affected == 1 && id != 0) {
    counts.last_insert_id = id;
    const ColumnInfo* key = nullptr;
    std::size_t keys = 0;
    for (const ColumnInfo& c : table.columns) {
      if (c.primary_key) {
        ++keys;
        key = &c;
      }
    }
    if (keys == 1 && text::icontains(key->data_type, "INT")) {
      out.columns({key->name});
      out.begin_row();
      out.member(0);
      std::string digits;
      text::append_number(digits, id);
      out.number(digits);
      out.end_row();
    }
  }
  return counts;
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
