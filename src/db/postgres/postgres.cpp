// The PostgreSQL backend: its Connection (db/connection.hpp), and opening a
// pool of them from a postgres: URL or conninfo.

#include <libpq-fe.h>
#include <poll.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "db/connection.hpp"
#include "db/postgres/postgres.hpp"
#include "db/postgres/postgres_url.hpp"
#include "db/statement_cache.hpp"
#include "db/url_redact.hpp"
#include "log/log.hpp"

namespace db::postgres {

namespace {

using Clock = std::chrono::steady_clock;

constexpr Oid text_oid = 25;
// The SQLSTATE of a statement ended by a cancel request.
constexpr std::string_view query_canceled = "57014";

// Distinct statements a connection keeps prepared; past this it drops them all
// and starts again.
constexpr std::size_t statement_cache_size = 256;

// The base tables' columns as information_schema.columns and .tables report
// them (the same types, nullability and privilege filters, temporary schemas
// left out), read from pg_catalog directly: the views cost a fresh server
// session tens of milliseconds to plan and run, which is most of start-up. A
// column counts as primary key where information_schema.table_constraints
// shows the table's primary key to this role.
//
// The rows come unsorted and are put in order here (schema, table, column
// number; names in byte order as the server's "C" collation of `name` has
// them): sorting them on the server, and the merge join the planner picks
// for the types, spill to disk past a few thousand tables. Without merge
// joins the types are looked up by index, so nothing is sorted at all; the
// setting lasts for this one query's transaction.
constexpr const char* catalog_query =
    "SET LOCAL enable_mergejoin=off;"
    "SELECT a.attnum AS ordinal,n.nspname AS table_schema,r.relname AS table_name,a.attname AS column_name,"
    "CASE WHEN t.typtype='d' THEN CASE WHEN bt.typelem<>0 AND bt.typlen=-1 THEN 'ARRAY' "
    "WHEN nbt.nspname='pg_catalog' THEN format_type(t.typbasetype,NULL) ELSE 'USER-DEFINED' END "
    "WHEN t.typelem<>0 AND t.typlen=-1 THEN 'ARRAY' "
    "WHEN nt.nspname='pg_catalog' THEN format_type(a.atttypid,NULL) ELSE 'USER-DEFINED' END "
    "AS data_type,"
    "COALESCE(nbt.nspname,nt.nspname) AS udt_schema,COALESCE(bt.typname,t.typname) AS udt_name,"
    "CASE WHEN a.attnotnull OR (t.typtype='d' AND t.typnotnull) THEN 'NO' ELSE 'YES' END "
    "AS is_nullable,"
    "EXISTS(SELECT 1 FROM pg_catalog.pg_constraint k WHERE k.conrelid=r.oid AND k.contype='p' "
    "AND a.attnum=ANY(k.conkey)) AND (pg_has_role(r.relowner,'USAGE') OR "
    "has_table_privilege(r.oid,'INSERT, UPDATE, DELETE, TRUNCATE, REFERENCES, TRIGGER') OR "
    "has_any_column_privilege(r.oid,'INSERT, UPDATE, REFERENCES')) AS is_pk "
    "FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class r ON r.oid=a.attrelid "
    "JOIN pg_catalog.pg_namespace n ON n.oid=r.relnamespace "
    "JOIN pg_catalog.pg_type t ON t.oid=a.atttypid "
    "JOIN pg_catalog.pg_namespace nt ON nt.oid=t.typnamespace "
    "LEFT JOIN (pg_catalog.pg_type bt JOIN pg_catalog.pg_namespace nbt ON "
    "nbt.oid=bt.typnamespace) ON t.typtype='d' AND t.typbasetype=bt.oid "
    "WHERE r.relkind IN ('r','p') AND a.attnum>0 AND NOT a.attisdropped "
    "AND NOT pg_is_other_temp_schema(n.oid) AND n.oid<>pg_my_temp_schema() "
    "AND n.nspname NOT IN ('pg_catalog','information_schema') "
    "AND (pg_has_role(r.relowner,'USAGE') OR "
    "has_column_privilege(r.oid,a.attnum,'SELECT, INSERT, UPDATE, REFERENCES'))";

// libpq ends its messages with a line feed; errors here are one line of text.
std::string trimmed(const char* message) {
  std::string s = message ? message : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

struct ResultDeleter {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// Server notices (NOTICE, WARNING) are not part of any result; they go to
// the log.
void route_notice(void*, const char* message) {
  if (logging::enabled(logging::Level::Warn, "quarrow::db::postgres")) {
    const std::string text = trimmed(message);
    logging::warn("quarrow::db::postgres", text);
  }
}

std::uint64_t affected(const PGresult* r) {
  const char* text = PQcmdTuples(const_cast<PGresult*>(r));
  std::uint64_t n = 0;
  if (text) std::from_chars(text, text + std::strlen(text), n);
  return n;
}

// The value at (row, column) as text; nullopt for NULL or a column past the
// result's end.
std::optional<std::string_view> text_at(const PGresult* r, int row, int column) {
  if (column < 0 || column >= PQnfields(r) || PQgetisnull(r, row, column)) return std::nullopt;
  return std::string_view(PQgetvalue(r, row, column),
                          static_cast<std::size_t>(PQgetlength(r, row, column)));
}

class Connection final : public db::Connection {
 public:
  // Each selected column arrives as its select item made it (rule_of).
  using Rule = const ReadRule*;

  explicit Connection(PGconn* conn) : conn_(conn) {
    PQsetNoticeProcessor(conn_, route_notice, nullptr);
  }
  ~Connection() override {
    canceller_.reset();
    PQfinish(conn_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The server sends nothing to an idle session unless it is going away
  // (terminated backend, shutdown, idle timeout), so a readable socket is
  // taken as a closed one once libpq has had its look at the bytes.
  bool alive() override {
    if (PQstatus(conn_) != CONNECTION_OK) return false;
    if (!readable()) return true;
    if (PQconsumeInput(conn_) == 0 || PQstatus(conn_) != CONNECTION_OK) return false;
    return !readable();
  }

  Result<void> begin() override { return discard_result(exec_simple("BEGIN")); }
  Result<void> commit() override { return discard_result(exec_simple("COMMIT", Outcome::Unknown)); }

  Result<std::uint64_t> execute(const Statement& statement, Outcome outcome) override {
    auto r = run(statement, outcome);
    if (!r) return std::unexpected(std::move(r.error()));
    return affected(r->get());
  }

  // A stop sends the server a cancel request for this session; the server
  // ends the statement with its "canceling statement due to user request".
  Result<void> fetch(const Statement& statement, const TableInfo& table,
                     const std::vector<std::string>& names, RowSink& out, Cancel* cancel) override {
    const RowLayout<Rule> layout(table, names, &rule_of);
    if (cancel && !canceller_) canceller_.reset(PQgetCancel(conn_));
    auto r = [&]() -> Result<ResultPtr> {
      const Cancel::Running running(cancel, [c = canceller_.get()] {
        if (c == nullptr) return;
        char message[256];
        (void)PQcancel(c, message, sizeof message);
      });
      if (running.stopped_before()) return fail(cancelled_message);
      return run(statement);
    }();
    if (!r) return std::unexpected(std::move(r.error()));
    const PGresult* res = r->get();
    const int rows = PQntuples(res);
    layout.declare(out);
    for (int row = 0; row < rows; ++row) {
      layout.write_row(out, [&](int column, Rule rule) {
        const auto text = text_at(res, row, column);
        if (!text) return out.null();
        put_value(read_as(rule, PQftype(res, column)), *text, out);
      });
      if (row == 0) out.expect_rows(static_cast<std::size_t>(rows));
    }
    return {};
  }

  // The INSERT returns each new row as one JSON document (in the column
  // "__row", or its only column).
  Result<MutationResult> insert(const Statement& statement, const TableInfo&,
                                RowSink& out) override {
    auto r = run(statement, Outcome::Unknown);
    if (!r) return std::unexpected(std::move(r.error()));
    const PGresult* res = r->get();
    MutationResult counts;
    int column = PQfnumber(res, "__row");
    if (column < 0 && PQnfields(res) == 1) column = 0;
    for (int row = 0; column >= 0 && row < PQntuples(res); ++row) {
      const auto text = text_at(res, row, column);
      if (text && out.row_document(*text, json::ParseOptions().max_depth)) ++counts.rows_affected;
    }
    return counts;
  }

  Result<std::vector<CatalogRow>> catalog_rows() override;

  // Error of a failed call: a lost connection gives libpq's message and
  // retires the connection; a statement the server refused gives its
  // primary message.
  // `outcome` is that of a statement sent before the connection was lost.
  Error error_of(const PGresult* result, Outcome outcome = Outcome::Certain) {
    if (PQstatus(conn_) != CONNECTION_OK || result == nullptr) {
      broken = broken || PQstatus(conn_) != CONNECTION_OK;
      std::string message = trimmed(PQerrorMessage(conn_));
      if (message.empty() && result) message = trimmed(PQresultErrorMessage(result));
      if (message.empty()) message = "connection to server was lost";
      return lost_connection(std::move(message), true, outcome);
    }
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    std::string detail = primary ? primary : trimmed(PQresultErrorMessage(result));
    return Error(ErrorKind::Rejected, "error returned from database: " + detail);
  }

  // Runs `statement` with every value bound as text, so the casts in the SQL
  // pick the types, in one round trip. `outcome` says whether a lost
  // connection leaves the effect in doubt.
  //
  // Outside a transaction the statement runs under a name made from its text
  // alone, so whichever server session holds that name holds this very
  // statement: behind a transaction-mode pooler, where consecutive calls may
  // reach different server sessions, a name can never run another statement.
  // What this connection believes is prepared is only a guess there; a
  // server session that lacks the name gets it prepared and run in one
  // pipeline, and one that already has it just runs it. Inside a transaction
  // an unnamed statement is used, since a failed guess would abort it.
  Result<ResultPtr> run(const Statement& statement, Outcome outcome = Outcome::Certain) {
    std::vector<std::string> texts(statement.params.size());
    std::vector<const char*> values(statement.params.size(), nullptr);
    for (std::size_t i = 0; i < statement.params.size(); ++i) {
      const json::Value& v = statement.params[i];
      if (v.is_null()) continue;
      if (const std::string* s = v.if_string()) {
        // Text parameters end at the first NUL; rather than cut the value
        // short, refuse it (PostgreSQL text cannot hold NUL anyway).
        if (s->find('\0') != std::string::npos) {
          return fail("PostgreSQL text cannot contain NUL (\\u0000) characters");
        }
        values[i] = s->c_str();
      } else {
        texts[i] = json::write(v);
        values[i] = texts[i].c_str();
      }
    }
    const Params params{static_cast<int>(values.size()), values.data()};
    if (unnamed_only_ || PQtransactionStatus(conn_) != PQTRANS_IDLE)
      return run_unnamed(statement, params, outcome);

    const std::string name = statement_name(statement);
    if (prepared_.find(name)) {
      auto r = run_prepared(name, params, outcome);
      if (r) return r;
      if (missing_statement()) {
        prepared_.erase(name);  // the server session at hand does not have it
      } else if (result_type_changed()) {
        forget(name);
      } else {
        return r;
      }
    }
    return prepare_and_run(statement, name, params, outcome);
  }

  // Runs `sql` without parameters through the simple protocol.
  Result<ResultPtr> exec_simple(const char* sql, Outcome outcome = Outcome::Certain) {
    if (PQsendQuery(conn_, sql) == 0) return std::unexpected(error_of(nullptr));
    return collect(outcome);
  }

  // Leaves the connection outside any transaction before it goes back to
  // the pool; one that cannot be brought back is retired.
  void settle() override {
    if (PQstatus(conn_) != CONNECTION_OK) {
      broken = true;
      return;
    }
    if (PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
    ResultPtr r(PQexec(conn_, "ROLLBACK"));
    if (!r || !succeeded(r.get()) || PQtransactionStatus(conn_) != PQTRANS_IDLE) broken = true;
  }

 private:
  static Result<void> discard_result(Result<ResultPtr> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  }

  // Notes that the server session at hand holds the statement `name`.
  void remember(const std::string& name) {
    if (!prepared_.contains(name)) prepared_.add(name, {});
  }

  static bool succeeded(const PGresult* r) {
    const auto status = PQresultStatus(r);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  }

  bool readable() const {
    pollfd p{PQsocket(conn_), POLLIN, 0};
    if (p.fd < 0) return true;
    const int n = ::poll(&p, 1, 0);
    return n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL));
  }

  struct Params {
    int count;
    const char* const* values;
  };

  // The SQLSTATE of a failed result, or "".
  static std::string_view sqlstate(const PGresult* r) {
    const char* code = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    return code ? code : "";
  }
  // Whether the last call failed because the server session lacks the named
  // statement ("prepared statement ... does not exist").
  bool missing_statement() const { return last_sqlstate_ == "26000"; }
  // Whether the last call failed because the table under a kept statement
  // changed the type of a column it returns ("cached plan must not change
  // result type"). The server refuses that statement from then on, so it is
  // dropped and prepared again; it did not run (nor would a statement that
  // failed alone outside a transaction have left anything behind).
  bool result_type_changed() const { return last_sqlstate_ == "0A000"; }

  // Drops the statement `name` from the server session at hand.
  void forget(const std::string& name) {
    ResultPtr r(PQexec(conn_, ("DEALLOCATE " + name).c_str()));
    prepared_.erase(name);
  }

  // "q" and 32 hex digits of a keyed-free BLAKE2b digest of the text and the
  // parameter count: equal names mean equal statements.
  static std::string statement_name(const Statement& statement) {
    unsigned char digest[16];
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, sizeof digest);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(statement.sql.data()),
                              statement.sql.size());
    const std::uint64_t count = statement.params.size();
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(&count), sizeof count);
    crypto_generichash_final(&state, digest, sizeof digest);
    std::string name = "q";
    static constexpr char hex[] = "0123456789abcdef";
    for (unsigned char b : digest) {
      name.push_back(hex[b >> 4]);
      name.push_back(hex[b & 15]);
    }
    return name;
  }

  Result<ResultPtr> run_unnamed(const Statement& statement, const Params& params, Outcome outcome) {
    const std::vector<Oid> types(static_cast<std::size_t>(params.count), text_oid);
    if (PQsendQueryParams(conn_, statement.sql.c_str(), params.count, types.data(), params.values,
                          nullptr, nullptr, 0) == 0) {
      return std::unexpected(error_of(nullptr));
    }
    return collect(outcome);
  }

  // Bind and execute an existing named statement; when it is missing, the
  // caller prepares it instead (see missing_statement).
  Result<ResultPtr> run_prepared(const std::string& name, const Params& params, Outcome outcome) {
    if (PQsendQueryPrepared(conn_, name.c_str(), params.count, params.values, nullptr, nullptr,
                            0) == 0) {
      return std::unexpected(error_of(nullptr));
    }
    return collect(outcome);
  }

  // The results of a prepare, an execute and a sync sent in one pipeline.
  struct Pipeline {
    ResultPtr prepare, run;
    std::string fatal;  // what the server said before it went away, if anything
    bool synced = false;
  };

  Pipeline read_pipeline() {
    Pipeline p;
    // Results come per query, each followed by a null, then the sync.
    for (int query = 0; !p.synced && PQstatus(conn_) == CONNECTION_OK; ++query) {
      ResultPtr first;
      while (PGresult* r = PQgetResult(conn_)) {
        ResultPtr owned(r);
        if (PQresultStatus(r) == PGRES_PIPELINE_SYNC) {
          p.synced = true;
          break;
        }
        if (PQresultStatus(r) == PGRES_FATAL_ERROR && p.fatal.empty())
          p.fatal = trimmed(PQresultErrorMessage(r));
        if (!first) first = std::move(owned);
      }
      if (query == 0) p.prepare = std::move(first);
      if (query == 1) p.run = std::move(first);
      if (query > 2) break;  // never expected; keeps a confused stream bounded
    }
    return p;
  }

  // As outside a pipeline: the server's last word, then libpq's; the
  // connection is done.
  Error lost_in_pipeline(std::string message, bool sent, Outcome outcome) {
    broken = true;
    if (const std::string lost = trimmed(PQerrorMessage(conn_));
        !lost.empty() && message.find(lost) == std::string::npos) {
      message += (message.empty() ? "" : "\n") + lost;
    }
    if (message.empty()) message = "connection to server was lost";
    return lost_connection(std::move(message), sent, outcome);
  }

  // Parse under `name`, bind and execute, in one pipeline that ends in one
  // sync, so a pooler keeps all of it on one server session.
  Result<ResultPtr> prepare_and_run(const Statement& statement, const std::string& name,
                                    const Params& params, Outcome outcome) {
    if (prepared_.size() >= statement_cache_size) forget_all();
    const std::vector<Oid> types(static_cast<std::size_t>(params.count), text_oid);
    if (PQenterPipelineMode(conn_) == 0) return run_unnamed(statement, params, outcome);
    const bool sent = PQsendPrepare(conn_, name.c_str(), statement.sql.c_str(), params.count,
                                    types.data()) != 0 &&
                      PQsendQueryPrepared(conn_, name.c_str(), params.count, params.values, nullptr,
                                          nullptr, 0) != 0 &&
                      PQpipelineSync(conn_) != 0;
    Pipeline p = sent ? read_pipeline() : Pipeline{};
    if (PQstatus(conn_) != CONNECTION_OK || !p.synced) {
      return fail(lost_in_pipeline(std::move(p.fatal), sent, outcome));
    }
    ResultPtr prepare_result = std::move(p.prepare), run_result = std::move(p.run);
    PQexitPipelineMode(conn_);
    if (prepare_result && succeeded(prepare_result.get())) {
      remember(name);
      if (run_result && succeeded(run_result.get())) return run_result;
      return std::unexpected(error_of(run_result.get()));
    }
    if (sqlstate(prepare_result.get()) == "42P05") {
      // This server session already has the name, and so this statement.
      remember(name);
      auto r = run_prepared(name, params, outcome);
      if (r || !missing_statement()) return r;
      prepared_.erase(name);
      return run_unnamed(statement, params, outcome);
    }
    // A cancel that reached the prepare stops the statement there: nothing
    // is run again in its place.
    if (sqlstate(prepare_result.get()) == query_canceled) {
      return std::unexpected(error_of(prepare_result.get()));
    }
    // A statement the server refuses fails the same way unnamed; if it runs
    // unnamed, what refused it was the naming (a pooler that forbids named
    // statements), and this connection stops naming them.
    auto r = run_unnamed(statement, params, outcome);
    if (r) unnamed_only_ = true;
    return r;
  }

  // Drops every statement of the server session at hand (under a pooler it
  // may be another session than the ones that prepared them; those keep
  // theirs, and this connection's guesses go).
  void forget_all() {
    ResultPtr r(PQexec(conn_, "DEALLOCATE ALL"));
    prepared_.clear();
  }

  // Reads every result of the query just sent; the last one that is not a
  // success decides. libpq needs the results drained before the next query.
  Result<ResultPtr> collect(Outcome outcome) {
    last_sqlstate_.clear();
    ResultPtr last;
    ResultPtr failed;
    while (PGresult* r = PQgetResult(conn_)) {
      ResultPtr owned(r);
      if (!succeeded(r)) {
        if (!failed) failed = std::move(owned);
        continue;
      }
      last = std::move(owned);
    }
    if (PQstatus(conn_) != CONNECTION_OK) {
      return std::unexpected(error_of(failed ? failed.get() : nullptr, outcome));
    }
    if (failed) {
      last_sqlstate_ = sqlstate(failed.get());
      return std::unexpected(error_of(failed.get()));
    }
    if (!last) return std::unexpected(error_of(nullptr));
    return last;
  }

  PGconn* conn_;
  // The names this connection believes its server session has; it never
  // drops one by age: past the size, prepare_and_run forgets them all.
  StatementCache<std::monostate> prepared_{statement_cache_size};
  bool unnamed_only_ = false;
  std::string last_sqlstate_;  // of the last failure that collect saw
  // What a cancel request for this session needs (its server process and
  // key), made at the first read that may be stopped.
  struct FreeCancel {
    void operator()(PGcancel* c) const noexcept { PQfreeCancel(c); }
  };
  std::unique_ptr<PGcancel, FreeCancel> canceller_;
};

struct Finish {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
using Session = std::unique_ptr<PGconn, Finish>;

// How one libpq connection attempt ended.
enum class Ended {
  connected,
  next_server,  // as libpq would go on to the next server of the URL
  stop,         // as libpq would end the whole connection with it
  deadline,     // the pool's acquire deadline came first
};

struct Attempt {
  Session session;  // when connected
  Ended ended;
  std::string message;  // libpq's words for why not, one line per failure
};

// connect_timeout as libpq reads it in a blocking connect: a whole number of
// seconds, none (or 0, or below) for no limit, at least 2.
Result<std::optional<std::chrono::seconds>> connect_timeout(PGconn* conn) {
  std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> options(PQconninfo(conn),
                                                                         PQconninfoFree);
  const char* value = nullptr;
  for (const PQconninfoOption* o = options.get(); o && o->keyword; ++o) {
    if (std::strcmp(o->keyword, "connect_timeout") == 0) value = o->val;
  }
  if (value == nullptr || *value == '\0') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long seconds = std::strtol(value, &end, 10);
  while (end && *end != '\0' && std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (end == value || *end != '\0' || errno != 0 || seconds != static_cast<int>(seconds)) {
    return fail("invalid integer value \"" + std::string(value) +
                "\" for connection option \"connect_timeout\"");
  }
  if (seconds <= 0) return std::nullopt;
  return std::chrono::seconds(std::max(seconds, 2L));
}

// libpq's message after connect_timeout ran out: while it connects, its
// message already names the server it is trying ("connection to server at
// ... failed: "), as its own blocking connect reports it.
std::string timed_out(PGconn* conn) {
  std::string message = PQerrorMessage(conn);
  if (message.ends_with(": ")) return message + "timeout expired";
  message = trimmed(message.c_str());
  return message + (message.empty() ? "" : "\n") + "timeout expired";
}

// One libpq connection, driven to its end by `deadline`. connect_timeout
// applies to each address libpq tries, as in its blocking connect; when it
// runs out, the attempt ends as one that moves on to the next server. A
// failure ends it the same way when libpq would move on after it (the server
// could not be reached, or it was not of the target_session_attrs asked
// for); any other failure (one the server answered with, TLS) stops.
Attempt attempt(const char* const* keywords, const char* const* values, int expand,
                Clock::time_point deadline) {
  Session session(PQconnectStartParams(keywords, values, expand));
  PGconn* conn = session.get();
  if (conn == nullptr)
    return {nullptr, Ended::stop, "out of memory while connecting to the database"};
  // A notice the server sends while the session starts goes to the log too.
  PQsetNoticeProcessor(conn, route_notice, nullptr);
  // Every address failed at once, or the options did not hold.
  if (PQstatus(conn) == CONNECTION_BAD)
    return {nullptr, Ended::next_server, trimmed(PQerrorMessage(conn))};
  auto limit = connect_timeout(conn);
  if (!limit) return {nullptr, Ended::stop, std::move(limit.error().message)};
  std::string address = PQhostaddr(conn);
  const auto never = Clock::time_point::max();
  Clock::time_point expiry = *limit ? Clock::now() + **limit : never;

  // Before the first call libpq behaves as if it had asked to write.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  for (;;) {
    const auto now = Clock::now();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (left.count() <= 0) return {nullptr, Ended::deadline, {}};
    long long wait = std::min<long long>(left.count(), 60'000);
    if (expiry != never) {
      const auto until = std::chrono::ceil<std::chrono::milliseconds>(expiry - now).count();
      wait = std::clamp<long long>(until, 0, wait);
    }
    pollfd p{PQsocket(conn), static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT),
             0};
    const int n = ::poll(&p, 1, static_cast<int>(wait));
    if (n < 0 && errno != EINTR)
      return {nullptr, Ended::stop, std::string("poll failed: ") + std::strerror(errno)};
    if (n == 0 && Clock::now() >= expiry) return {nullptr, Ended::next_server, timed_out(conn)};
    if (n <= 0) continue;

    const ConnStatusType before = PQstatus(conn);
    state = PQconnectPoll(conn);
    if (state == PGRES_POLLING_OK) return {std::move(session), Ended::connected, {}};
    if (state == PGRES_POLLING_FAILED) {
      // Before the server was reached, or after it reported its settings
      // (only a target_session_attrs check fails then).
      const bool unreached = before == CONNECTION_STARTED || before == CONNECTION_NEEDED;
      const bool checked = PQparameterStatus(conn, "server_version") != nullptr;
      return {nullptr, unreached || checked ? Ended::next_server : Ended::stop,
              trimmed(PQerrorMessage(conn))};
    }
    // libpq moved on to another address by itself: the limit starts again.
    if (const char* now_at = PQhostaddr(conn); address != now_at) {
      address = now_at;
      if (*limit) expiry = Clock::now() + **limit;
    }
  }
}

// Opens a session for `url` by `deadline`. A URL of one server is one libpq
// connection, with the URL as written; a URL of several is tried server by
// server, as libpq would try them, so that connect_timeout moves on to the
// next one (libpq leaves that to its caller when connecting without
// blocking). All failures are reported, one line each, as libpq reports them.
Result<Session> open_session(const std::string& url, Clock::time_point deadline) {
  auto list = server_list(url);
  if (!list) return std::unexpected(std::move(list.error()));
  if (!*list) {
    const char* keywords[] = {"dbname", nullptr};
    const char* values[] = {url.c_str(), nullptr};
    Attempt a = attempt(keywords, values, 1, deadline);
    if (a.ended == Ended::connected) return std::move(a.session);
    if (a.ended == Ended::deadline) return fail(pool_timed_out());
    return fail(std::move(a.message));
  }

  std::vector<std::string> failures;
  const auto failed = [&] {
    std::string all;
    for (const std::string& f : failures) all += (all.empty() ? "" : "\n") + f;
    return fail(std::move(all));
  };
  const std::vector<const char*> passes = (*list)->prefer_standby
                                              ? std::vector<const char*>{"standby", "any"}
                                              : std::vector<const char*>{nullptr};
  for (const char* attrs : passes) {
    for (const Server& server : (*list)->servers) {
      std::vector<const char*> keywords, values;
      for (const auto& [key, value] : (*list)->options) {
        keywords.push_back(key.c_str());
        values.push_back(value.c_str());
      }
      const std::pair<const char*, const std::string*> fields[] = {
          {"host", &server.host}, {"hostaddr", &server.hostaddr}, {"port", &server.port}};
      for (const auto& [key, value] : fields) {
        if (value->empty()) continue;
        keywords.push_back(key);
        values.push_back(value->c_str());
      }
      if (attrs != nullptr) {
        keywords.push_back("target_session_attrs");
        values.push_back(attrs);
      }
      keywords.push_back(nullptr);
      values.push_back(nullptr);

      Attempt a = attempt(keywords.data(), values.data(), 0, deadline);
      if (a.ended == Ended::connected) return std::move(a.session);
      if (a.ended == Ended::deadline) return fail(pool_timed_out());
      // Options libpq refuses fail each server alike: said once.
      if (failures.empty() || failures.back() != a.message)
        failures.push_back(std::move(a.message));
      if (a.ended == Ended::stop) return failed();
    }
  }
  return failed();
}

Result<std::unique_ptr<PooledConnection>> connect(const std::string& url,
                                                  Clock::time_point deadline) {
  auto session = open_session(url, deadline);
  // libpq quotes what it was given; a password written loosely may stand
  // where it expected a host, a port or a database name.
  if (!session) {
    Error e = std::move(session.error());
    e.message = redact_message(e.message, url);
    return fail(std::move(e));
  }
  return std::unique_ptr<PooledConnection>(std::make_unique<Connection>(session->release()));
}

Result<std::vector<CatalogRow>> Connection::catalog_rows() {
  auto r = exec_simple(catalog_query);
  if (!r) return std::unexpected(std::move(r.error()));
  const PGresult* res = r->get();
  const char* names[] = {"table_schema", "table_name", "column_name", "data_type",
                         "udt_schema",   "udt_name",   "is_nullable", "is_pk"};
  int col[8];
  for (int i = 0; i < 8; ++i) col[i] = PQfnumber(res, names[i]);

  // Schema, table and column number, in that order.
  const int ordinal = PQfnumber(res, "ordinal");
  if (ordinal < 0) return std::unexpected(missing_catalog_column("ordinal"));
  for (int i = 0; i < 2; ++i) {
    if (col[i] < 0) return std::unexpected(missing_catalog_column(names[i]));
  }
  struct Key {
    std::string_view schema, table;
    long number;
    int row;
  };
  std::vector<Key> order;
  order.reserve(static_cast<std::size_t>(PQntuples(res)));
  for (int row = 0; row < PQntuples(res); ++row) {
    const auto schema = text_at(res, row, col[0]);
    const auto table = text_at(res, row, col[1]);
    const auto number = text_at(res, row, ordinal);
    if (!schema) return std::unexpected(null_catalog_column(names[0]));
    if (!table) return std::unexpected(null_catalog_column(names[1]));
    if (!number) return std::unexpected(null_catalog_column("ordinal"));
    long n = 0;
    std::from_chars(number->data(), number->data() + number->size(), n);
    order.push_back(Key{*schema, *table, n, row});
  }
  std::ranges::sort(order, [](const Key& a, const Key& b) {
    return std::tie(a.schema, a.table, a.number) < std::tie(b.schema, b.table, b.number);
  });

  std::vector<CatalogRow> rows;
  rows.reserve(order.size());
  for (const Key& key : order) {
    const int row = key.row;
    std::string v[8];
    for (int i = 0; i < 8; ++i) {
      if (col[i] < 0) return std::unexpected(missing_catalog_column(names[i]));
      const auto text = text_at(res, row, col[i]);
      if (!text) return std::unexpected(null_catalog_column(names[i]));
      v[i] = *text;
    }
    if (v[7] != "t" && v[7] != "f") {
      return fail("error occurred while decoding column \"is_pk\": not a boolean: " + v[7]);
    }
    rows.push_back(CatalogRow{v[0], v[1],
                              ColumnInfo{
                                  .name = v[2],
                                  .data_type = v[3],
                                  .native_type = v[4] + "." + v[5],
                                  .nullable = v[6] == "YES",
                                  .primary_key = v[7] == "t",
                              }});
  }
  return rows;
}

}  // namespace

Result<std::shared_ptr<Pool>> open(std::string_view url, const PoolSettings& settings) {
  if (auto valid = check_url(url); !valid) return std::unexpected(std::move(valid.error()));
  auto opener = [text = std::string(url)](std::chrono::steady_clock::time_point deadline) {
    return connect(text, deadline);
  };
  return open_pool(std::move(opener), settings);
}

}  // namespace db::postgres
