// The SQLite backend: its connection type for the generic operations of
// db/engine.hpp, and opening its engine from a sqlite: URL.
//
// Writes are committed in groups. SQLite admits one writer at a time, and
// each COMMIT waits for its journal to reach the disk, so concurrent writers
// would be bound by that sync. Instead every write of the pool's connections
// queues in one WriteQueue, and the first waiting writer that finds no group
// running becomes the leader: it takes what is queued then (at most
// `group_limit` writes; it never waits for more) and runs each one, on its own
// connection, inside a SAVEPOINT of one transaction, which one COMMIT ends.
// Each member is answered only after that COMMIT returned:
//  - a member that fails is undone alone (back to its savepoint; a single
//    statement keeps what SQLite keeps of a failed statement, as it would
//    outside a transaction) and gets its own error;
//  - a member that leaves a deferred foreign key violation, which would fail
//    the shared COMMIT, is undone and gets the error a COMMIT of its own gives;
//  - an error that ends the whole transaction (a ROLLBACK conflict clause, a
//    full disk) is that member's answer; the group starts again without it;
//  - when the COMMIT fails, the group is rolled back and every member that
//    succeeded gets the COMMIT's error.
// A write with a statement other than INSERT, UPDATE, DELETE or REPLACE (a
// BEGIN, a PRAGMA, VACUUM: statements whose meaning changes inside a
// transaction) is not grouped: it waits its turn in the queue and then runs
// alone, as it would without groups.
// Followers wait on their pool thread, as they waited for the write lock
// before; reads do not queue.

#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "db/dialect.hpp"
#include "db/engine.hpp"
#include "db/sqlite_column.hpp"
#include "db/sqlite_url.hpp"
#include "db/statement_cache.hpp"
#include "text/ascii.hpp"
#include "text/number.hpp"
#include "text/utf8.hpp"

namespace db::sqlite {

namespace {

// Distinct statements kept prepared on one connection; the least recently
// used one is finalized beyond this.
constexpr std::size_t statement_cache_size = 100;
constexpr int busy_timeout_ms = 5000;
// The most writes one COMMIT ends; bounds the wait of the first of them.
constexpr std::size_t group_limit = 64;

Error database_error(sqlite3* db) {
  return Error("error returned from database: (code: " +
               std::to_string(sqlite3_extended_errcode(db)) + ") " + sqlite3_errmsg(db));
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

// ---------------------------------------------------------------------------
// Binding and decoding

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
            sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                SQLITE_UTF8);
            return {};
          }},
      value.storage());
}

std::string base64(const void* data, std::size_t size) {
  constexpr int variant = sodium_base64_VARIANT_ORIGINAL;
  std::string out(sodium_base64_ENCODED_LEN(size, variant), '\0');
  sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), size, variant);
  out.resize(out.size() - 1);  // the encoder's terminating NUL
  return out;
}

// One column of the current row, read the way the column's rule asks for; a
// value whose storage class does not suit the read gives null (or, for text,
// the empty string).
json::Value column_value(sqlite3_stmt* stmt, int i, int count, ColumnRule rule) {
  const bool present = i < count;
  const int storage = present ? sqlite3_column_type(stmt, i) : SQLITE_NULL;
  if (present && storage == SQLITE_NULL) return nullptr;
  switch (rule.read) {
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
      const void* data =
          storage == SQLITE_BLOB ? sqlite3_column_blob(stmt, i) : sqlite3_column_text(stmt, i);
      return base64(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    }
    case Read::Text: {
      std::string text;
      if (storage == SQLITE_TEXT) {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        text.assign(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
        if (!text::is_utf8(text)) text.clear();
      }
      if (rule.json) {
        if (auto parsed = json::parse(text)) return std::move(*parsed);
      }
      return text;
    }
  }
  return nullptr;
}

// The current row of `stmt` laid out by `layout`.
json::Value row_object(const RowLayout<ColumnRule>& layout, sqlite3_stmt* stmt) {
  const int count = sqlite3_column_count(stmt);
  return layout.object(
      [&](int column, ColumnRule rule) { return column_value(stmt, column, count, rule); });
}

// ---------------------------------------------------------------------------
// The connection

class Connection;

// One write waiting in the queue; its answer is set (under the queue's lock)
// once the group it ran in has ended.
struct GroupMember {
  WriteScope scope;
  bool alone;  // runs in a group of its own, without savepoint
  WriteWork<Connection> work;
  std::optional<Result<void>> answer;
  std::condition_variable woken;
};

// The writes of one pool's connections, run in groups by whichever writer
// leads (see the head of this file).
class WriteQueue {
 public:
  // Queues `member` and returns its answer: run by another writer's group, or
  // by the group this writer leads on `own`.
  Result<void> submit(Connection& own, GroupMember& member);

 private:
  std::mutex mutex_;
  // Members stay queued until their group has ended.
  std::deque<GroupMember*> waiting_;
  bool leading_ = false;
};

class Connection final : public PooledConnection {
 public:
  // Columns are read by the rule of their declared type; a name that is not
  // a column of the table reads as an untyped one.
  using Rule = ColumnRule;
  static Rule rule_of(const ColumnInfo* column) {
    return column_rule(column ? column->data_type : std::string_view());
  }

  Connection(DbPtr db, std::shared_ptr<WriteQueue> writes)
      : db_(std::move(db)), writes_(std::move(writes)) {}

  // Queues the write with those of the pool's other connections; see the
  // head of this file.
  Result<void> write_grouped(WriteScope scope, std::span<const Statement> statements,
                             WriteWork<Connection> work);

  // Runs `group` in one transaction on this connection: the answer of each
  // member, in order.
  std::vector<Result<void>> run_group(std::span<GroupMember* const> group);

  // A local file or memory database does not go away under an open handle.
  bool alive() override { return true; }

  // A connection goes back to the pool only outside any transaction; if a
  // rollback cannot close one, the connection is dropped instead.
  void settle() override {
    if (sqlite3_get_autocommit(db())) return;
    (void)exec("ROLLBACK");
    if (!sqlite3_get_autocommit(db())) broken = true;
  }

  Result<void> begin() { return exec("BEGIN"); }
  Result<void> commit() { return exec("COMMIT"); }

  // A file's writes are never in doubt: there is no connection to lose.
  Result<std::uint64_t> execute(const Statement& statement, Outcome) {
    auto active = query(statement);
    if (!active) return std::unexpected(std::move(active.error()));
    return run_to_end(active->get());
  }

  Result<std::vector<json::Value>> fetch(const Statement& statement,
                                         const RowLayout<Rule>& layout) {
    auto active = query(statement);
    if (!active) return std::unexpected(std::move(active.error()));
    std::vector<json::Value> rows;
    sqlite3_stmt* stmt = active->get();
    if (!stmt) return rows;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) rows.push_back(row_object(layout, stmt));
    if (rc != SQLITE_DONE) return std::unexpected(database_error(db()));
    return rows;
  }

  Result<MutationResult> insert(const Statement& statement, const TableInfo& table) {
    auto active = query(statement);
    if (!active) return std::unexpected(std::move(active.error()));
    return read_inserted(active->get(), table);
  }

  Result<std::vector<CatalogRow>> catalog_rows();

 private:
  sqlite3* db() const noexcept { return db_.get(); }

  // The prepared form of `sql`, from the cache or prepared now.
  Result<Active> prepare(const std::string& sql) {
    if (StmtPtr* kept = cache_.find(sql)) return Active(kept->get());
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
    return Active(cache_.add(sql, std::move(stmt)).get());
  }

  // The prepared statement for `statement.sql` with every value bound in order.
  Result<Active> query(const Statement& statement) {
    auto active = prepare(statement.sql);
    if (!active) return active;
    sqlite3_stmt* stmt = active->get();
    const std::size_t expected =
        stmt ? static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt)) : 0;
    if (expected != statement.params.size()) {
      return fail("statement has " + std::to_string(expected) + " parameters but " +
                  std::to_string(statement.params.size()) + " values were given");
    }
    for (std::size_t i = 0; i < statement.params.size(); ++i) {
      auto bound = bind_value(stmt, static_cast<int>(i + 1), statement.params[i]);
      if (!bound) return std::unexpected(std::move(bound.error()));
    }
    return active;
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

  // Steps through the statement to its end; the rows it changed.
  Result<std::uint64_t> run_to_end(sqlite3_stmt* stmt) {
    if (!stmt) return 0;
    const auto before = sqlite3_total_changes64(db());
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return std::unexpected(database_error(db()));
    // A statement that changed nothing (a SELECT, DDL, an UPDATE without
    // matches) leaves the count of an earlier one behind; ignore it then.
    if (sqlite3_total_changes64(db()) == before) return 0;
    return static_cast<std::uint64_t>(sqlite3_changes64(db()));
  }

  // How the rows an INSERT ... RETURNING * gives are read, for one table
  // entry and one count of returned columns (see read_inserted).
  struct InsertedShape {
    TableInfo table;
    int returned = 0;
    std::string cast_sql;  // empty when no column is cast
    std::vector<std::string> names;
    RowLayout<Rule> layout;  // points into `names`

    InsertedShape(const TableInfo& t, int returned_columns);
  };

  Result<MutationResult> read_inserted(sqlite3_stmt* stmt, const TableInfo& table);

  // Runs one member inside its savepoint and settles the savepoint.
  Result<void> run_member(GroupMember& member);
  // Runs a member that is not grouped, as the write runs without groups.
  Result<void> run_alone(GroupMember& member);

  // True when the rest holds no further statement: only white space,
  // semicolons and comments.
  bool only_blank(std::string_view rest) {
    const std::string text(rest);
    const char* at = text.c_str();
    const char* end = at + text.size();
    while (at < end) {
      const char* tail = nullptr;
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v2(db(), at, static_cast<int>(end - at), &raw, &tail) != SQLITE_OK) {
        return false;
      }
      StmtPtr stmt(raw);
      if (stmt) return false;
      if (tail == nullptr || tail <= at) break;
      at = tail;
    }
    return true;
  }

  DbPtr db_;  // declared first, so it closes after the statements
  std::shared_ptr<WriteQueue> writes_;
  StatementCache<StmtPtr> cache_{statement_cache_size};
  // The shape of the last table inserted into: inserts mostly repeat one.
  std::unique_ptr<const InsertedShape> inserted_;
};

static_assert(db::Connection<Connection>);

Result<void> WriteQueue::submit(Connection& own, GroupMember& member) {
  std::unique_lock lock(mutex_);
  waiting_.push_back(&member);
  // Each waiting writer is woken alone: when answered, or when it is first in
  // the queue and no group runs. A leader is thus always the first member of
  // its own group, on its own connection, and leads once.
  member.woken.wait(lock, [&] {
    return member.answer.has_value() || (!leading_ && waiting_.front() == &member);
  });
  if (member.answer) return std::move(*member.answer);
  leading_ = true;
  // A member that runs alone is a group by itself; others join up to the
  // first such member.
  std::size_t size = 1;
  if (!member.alone) {
    while (size < waiting_.size() && size < group_limit && !waiting_[size]->alone) ++size;
  }
  std::vector<GroupMember*> group(waiting_.begin(), waiting_.begin() + size);
  // Whatever happens to the group, the lead is handed on with the lock held
  // (the lock is taken again before `resign` ends). Should the group throw,
  // its other members stay queued for the next leader.
  struct Resign {
    WriteQueue& queue;
    const int unwinding = std::uncaught_exceptions();
    ~Resign() {
      if (std::uncaught_exceptions() > unwinding) queue.waiting_.pop_front();  // the leader
      queue.leading_ = false;
      if (!queue.waiting_.empty()) queue.waiting_.front()->woken.notify_one();
    }
  } resign{*this};
  std::vector<Result<void>> answers;
  {
    lock.unlock();
    struct Relock {
      std::unique_lock<std::mutex>& held;
      ~Relock() { held.lock(); }
    } relock{lock};
    answers = own.run_group(group);
  }
  waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(size));
  // The others return (and their records end) only once the lock is released.
  for (std::size_t i = 1; i < size; ++i) {
    group[i]->answer = std::move(answers[i]);
    group[i]->woken.notify_one();
  }
  return std::move(answers[0]);
}

// True when `sql` starts with a keyword of a statement that means the same
// inside a transaction as outside it.
bool groupable(std::string_view sql) {
  const std::size_t start = sql.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return false;
  sql.remove_prefix(start);
  for (std::string_view keyword : {"INSERT", "UPDATE", "DELETE", "REPLACE"}) {
    if (sql.size() <= keyword.size() || !text::iequals(sql.substr(0, keyword.size()), keyword)) {
      continue;
    }
    const char next = sql[keyword.size()];
    if (next == ' ' || next == '\t' || next == '\r' || next == '\n') return true;
  }
  return false;
}

Result<void> Connection::write_grouped(WriteScope scope, std::span<const Statement> statements,
                                       WriteWork<Connection> work) {
  const bool alone = !std::all_of(statements.begin(), statements.end(),
                                  [](const Statement& s) { return groupable(s.sql); });
  GroupMember member{scope, alone, std::move(work), std::nullopt, {}};
  return writes_->submit(*this, member);
}

Result<void> Connection::run_alone(GroupMember& member) {
  if (member.scope == WriteScope::Statement) return member.work(*this);
  if (auto begun = begin(); !begun) return begun;
  auto result = member.work(*this);
  if (result) result = commit();
  if (!result) settle();
  return result;
}

std::vector<Result<void>> Connection::run_group(std::span<GroupMember* const> group) {
  // A group of one needs no savepoint and gives what that write alone gives.
  if (group.size() == 1) return {run_alone(*group[0])};
  std::vector<std::optional<Result<void>>> answers(group.size());
  // Members whose error ended the whole transaction: answered, not run again.
  std::vector<bool> ended(group.size(), false);
  for (bool again = true; again;) {
    again = false;
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (!ended[i]) answers[i].reset();
    }
    if (auto begun = exec("BEGIN"); !begun) {
      for (std::size_t i = 0; i < group.size(); ++i) {
        if (!ended[i]) answers[i] = std::unexpected(begun.error());
      }
      break;
    }
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (ended[i]) continue;
      auto result = run_member(*group[i]);
      if (sqlite3_get_autocommit(db())) {
        // The transaction is gone with the work of the members before this
        // one; they run again in a fresh one.
        answers[i] = std::move(result);
        ended[i] = true;
        again = true;
        break;
      }
      answers[i] = std::move(result);
    }
    if (again) continue;
    if (auto committed = exec("COMMIT"); !committed) {
      settle();
      for (std::size_t i = 0; i < group.size(); ++i) {
        if (!ended[i] && *answers[i]) answers[i] = std::unexpected(committed.error());
      }
    }
  }
  std::vector<Result<void>> out;
  out.reserve(group.size());
  for (auto& answer : answers) out.push_back(std::move(*answer));
  return out;
}

Result<void> Connection::run_member(GroupMember& member) {
  if (auto saved = exec("SAVEPOINT member"); !saved) return saved;
  auto result = member.work(*this);
  if (sqlite3_get_autocommit(db())) return result;
  int deferred = 0;
  int highwater = 0;
  sqlite3_db_status(db(), SQLITE_DBSTATUS_DEFERRED_FKS, &deferred, &highwater, 0);
  // Alone, a statement with a deferred violation fails as it commits, and a
  // transaction fails at its COMMIT; both with this error.
  if (deferred > 0 && result) {
    result = fail("error returned from database: (code: " +
                  std::to_string(SQLITE_CONSTRAINT_FOREIGNKEY) + ") FOREIGN KEY constraint failed");
  }
  const bool undo = !result && (member.scope == WriteScope::Transaction || deferred > 0);
  if (undo) {
    if (auto undone = exec("ROLLBACK TO member"); !undone) return undone;
  }
  if (auto released = exec("RELEASE member"); !released) return released;
  return result;
}

Result<std::vector<CatalogRow>> Connection::catalog_rows() {
  auto prepare_once = [&](const std::string& sql) -> Result<StmtPtr> {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db(), sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
      return std::unexpected(database_error(db()));
    }
    return StmtPtr(raw);
  };
  auto column_index = [](sqlite3_stmt* stmt, std::string_view name) {
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (name == sqlite3_column_name(stmt, i)) return i;
    }
    return -1;
  };
  auto text = [&](sqlite3_stmt* stmt, std::string_view name) -> Result<std::string> {
    const int i = column_index(stmt, name);
    if (i < 0) return std::unexpected(missing_catalog_column(name));
    if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
      return std::unexpected(null_catalog_column(name));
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
    if (rc != SQLITE_DONE) return std::unexpected(database_error(db()));
    return {};
  };

  std::vector<std::string> schemas;
  auto listed = for_rows("PRAGMA database_list", [&](sqlite3_stmt* s) -> Result<void> {
    auto name = text(s, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    if (*name != "temp") schemas.push_back(std::move(*name));
    return {};
  });
  if (!listed) return std::unexpected(std::move(listed.error()));

  std::vector<CatalogRow> rows;
  for (const auto& schema : schemas) {
    const std::string qschema = dialect_of(Backend::Sqlite).quote(schema);
    std::vector<std::string> names;
    auto read = for_rows("SELECT name FROM " + qschema +
                             ".sqlite_schema WHERE type='table' AND name NOT LIKE 'sqlite_%' "
                             "ORDER BY name",
                         [&](sqlite3_stmt* s) -> Result<void> {
                           auto name = text(s, "name");
                           if (!name) return std::unexpected(std::move(name.error()));
                           names.push_back(std::move(*name));
                           return {};
                         });
    if (!read) return std::unexpected(std::move(read.error()));
    for (const auto& name : names) {
      std::string qtable;
      for (char c : name) {
        if (c == '\'') qtable.push_back('\'');
        qtable.push_back(c);
      }
      auto columns = for_rows(
          "PRAGMA " + qschema + ".table_info('" + qtable + "')",
          [&](sqlite3_stmt* s) -> Result<void> {
            auto type = text(s, "type");
            if (!type) return std::unexpected(std::move(type.error()));
            auto cname = text(s, "name");
            if (!cname) return std::unexpected(std::move(cname.error()));
            const int notnull = column_index(s, "notnull");
            const int pk = column_index(s, "pk");
            if (notnull < 0 || pk < 0) return std::unexpected(missing_catalog_column("pk"));
            rows.push_back(CatalogRow{schema, name,
                                      ColumnInfo{
                                          .name = std::move(*cname),
                                          .data_type = *type,
                                          .native_type = std::move(*type),
                                          .nullable = sqlite3_column_int64(s, notnull) == 0,
                                          .primary_key = sqlite3_column_int64(s, pk) > 0,
                                      }});
            return {};
          });
      if (!columns) return std::unexpected(std::move(columns.error()));
    }
  }
  return rows;
}

// The rows of an INSERT ... RETURNING *, reported as a SELECT of the same
// stored values reports them. RETURNING gives the stored values with their
// own storage classes (an integer in a DECIMAL column, a BLOB in a TEXT
// column), which the reads by declared type would turn into null or "".
// Each row is therefore passed through the conversions the select list
// applies: "SELECT CAST(?1 AS {word}),..." with the returned values bound.
Connection::InsertedShape::InsertedShape(const TableInfo& t, int returned_columns)
    : table(t),
      returned(returned_columns),
      names([&] {
        std::vector<std::string> out;
        out.reserve(t.columns.size());
        for (const auto& c : t.columns) out.push_back(c.name);
        return out;
      }()),
      layout(table, names, &rule_of) {
  const std::size_t width = std::min(static_cast<std::size_t>(returned), table.columns.size());
  if (width == 0) return;
  cast_sql.reserve(8 + width * 24);
  cast_sql = "SELECT ";
  for (std::size_t i = 0; i < width; ++i) {
    if (i) cast_sql += ',';
    cast_sql += "CAST(?";
    text::append_number(cast_sql, i + 1);
    cast_sql += " AS ";
    cast_sql += column_rule(table.columns[i].data_type).cast_word();
    cast_sql += ')';
  }
}

Result<MutationResult> Connection::read_inserted(sqlite3_stmt* stmt, const TableInfo& table) {
  MutationResult result;
  if (!stmt) return result;
  const int returned = sqlite3_column_count(stmt);
  if (!inserted_ || inserted_->returned != returned || !(inserted_->table == table)) {
    inserted_ = std::make_unique<const InsertedShape>(table, returned);
  }
  // Held while the rows are read: a prepare below never replaces it.
  const InsertedShape& shape = *inserted_;
  const std::size_t width = std::min(static_cast<std::size_t>(returned), table.columns.size());
  const std::string& cast_sql = shape.cast_sql;

  // Prepared before the INSERT runs; the INSERT statement itself was just
  // used, so making room in the cache never finalizes it.
  std::optional<Active> cast;
  if (width > 0) {
    auto prepared = prepare(cast_sql);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    cast.emplace(std::move(*prepared));
  }
  const RowLayout<Rule>& layout = shape.layout;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (!cast) {
      result.rows.push_back(row_object(layout, stmt));
      continue;
    }
    sqlite3_stmt* c = cast->get();
    sqlite3_reset(c);
    for (std::size_t i = 0; i < width; ++i) {
      sqlite3_bind_value(c, static_cast<int>(i + 1),
                         sqlite3_column_value(stmt, static_cast<int>(i)));
    }
    if (sqlite3_step(c) != SQLITE_ROW) return std::unexpected(database_error(db()));
    result.rows.push_back(row_object(layout, c));
  }
  if (rc != SQLITE_DONE) return std::unexpected(database_error(db()));
  result.rows_affected = result.rows.size();
  return result;
}

}  // namespace

}  // namespace db::sqlite

namespace db {

Result<std::shared_ptr<const Engine>> open_sqlite(std::string_view url,
                                                  const PoolSettings& settings) {
  using sqlite::Close;
  auto target = sqlite::parse_url(url);
  if (!target) return std::unexpected(std::move(target.error()));

  // An in-memory database lives as long as one connection to it is open; the
  // keeper holds it for the pool's life while pooled connections come and go.
  std::shared_ptr<sqlite3> keeper;
  if (target->memory) {
    auto db = sqlite::open_database(*target);
    if (!db) return std::unexpected(std::move(db.error()));
    keeper = std::shared_ptr<sqlite3>(db->release(), Close{});
  }

  auto writes = std::make_shared<sqlite::WriteQueue>();
  auto opener =
      [t = *target, keeper,
       writes](std::chrono::steady_clock::time_point) -> Result<std::unique_ptr<PooledConnection>> {
    auto db = sqlite::open_database(t);
    if (!db) return std::unexpected(std::move(db.error()));
    return std::make_unique<sqlite::Connection>(std::move(*db), writes);
  };
  return open_engine<sqlite::Connection>(std::move(opener), settings);
}

}  // namespace db
