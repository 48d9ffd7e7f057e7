#pragma once

// End-to-end fixture for the data and catalog tools: a scratch schema on one
// backend (SQLite file, PostgreSQL schema or MySQL database), filled through
// the backend's own command-line client, and a quarrow process serving it.
//
// PostgreSQL and MySQL run only when QUARROW_TEST_PG_URL /
// QUARROW_TEST_MYSQL_URL name a server (scripts/test-servers.sh); SQLite
// always runs. Tables are written with {S} for the schema, e.g.
//   sql("CREATE TABLE {S}.t (id int)");   // "main".t / "e2e_tools_…".t / `e2e_tools_…`.t
//   ok("db_select", R"({"schema": "{s}", "table": "t"})");  // {s}: the bare schema name

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/json_text.hpp"
#include "support/process.hpp"
#include "support/sql.hpp"

namespace json {
// Failure messages show values as JSON text.
inline void PrintTo(const Value& v, std::ostream* os) { *os << write(v); }
}  // namespace json

namespace tools_e2e {

enum class Kind { Sqlite, Postgres, MySql };

inline void PrintTo(Kind k, std::ostream* os) {
  *os << (k == Kind::Sqlite ? "sqlite" : k == Kind::Postgres ? "postgres" : "mysql");
}

inline std::string kind_name(const ::testing::TestParamInfo<Kind>& info) {
  switch (info.param) {
    case Kind::Sqlite: return "sqlite";
    case Kind::Postgres: return "postgres";
    case Kind::MySql: return "mysql";
  }
  return "unknown";
}

inline std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

inline std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

using support::read_file;
using support::shell_quote;

using support::J;

// What one tools/call returned: the structured content and the error flag.
struct ToolOutcome {
  json::Value content;
  bool is_error = false;
};

class ToolsTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    kind_ = GetParam();
    switch (kind_) {
      case Kind::Sqlite:
        schema_ = "main";
        url_ = "sqlite:" + (dir_.path() / "e2e.db").string() + "?mode=rwc";
        sql_target_ = (dir_.path() / "e2e.db").string();
        break;
      case Kind::Postgres:
        url_ = env_or_empty("QUARROW_TEST_PG_URL");
        if (url_.empty()) GTEST_SKIP() << "QUARROW_TEST_PG_URL is not set";
        break;
      case Kind::MySql:
        url_ = env_or_empty("QUARROW_TEST_MYSQL_URL");
        if (url_.empty()) GTEST_SKIP() << "QUARROW_TEST_MYSQL_URL is not set";
        break;
    }
    if (kind_ != Kind::Sqlite) {
      schema_ = "e2e_tools_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
      admin("DROP " + std::string(kind_ == Kind::Postgres ? "SCHEMA" : "DATABASE") + " IF EXISTS " +
            quoted(schema_) + (kind_ == Kind::Postgres ? " CASCADE" : ""));
      admin("CREATE " + std::string(kind_ == Kind::Postgres ? "SCHEMA " : "DATABASE ") +
            quoted(schema_));
      created_ = true;
    }
  }

  void TearDown() override {
    server_.reset();
    if (created_) {
      admin("DROP " + std::string(kind_ == Kind::Postgres ? "SCHEMA" : "DATABASE") + " " +
            quoted(schema_) + (kind_ == Kind::Postgres ? " CASCADE" : ""));
    }
  }

  Kind kind() const { return kind_; }
  const std::string& schema() const { return schema_; }

  // An identifier quoted for the backend's SQL.
  std::string quoted(std::string_view ident) const {
    return support::quote_ident(ident, kind_ == Kind::MySql ? '`' : '"');
  }

  // Runs statements through the backend's client; {S} is the quoted schema.
  void sql(std::string_view statements) {
    admin(replace_all(std::string(statements), "{S}", quoted(schema_)));
  }

  // What a query prints through the backend's client, one line per row and
  // the values of a row joined by '|' (NULL prints as the client prints it).
  std::string sql_rows(std::string_view query) {
    std::string out = admin(replace_all(std::string(query), "{S}", quoted(schema_)), true);
    std::replace(out.begin(), out.end(), '\t', '|');
    return out;
  }

  // The statements that create a suite's tables, one text per backend.
  struct Tables {
    std::string_view sqlite, postgres, mysql;
  };

  // Creates a suite's tables once the schema exists: the statements of the
  // backend at hand, run as sql() runs them. False when the test is skipped
  // or something failed, so that the suite's SetUp stops there.
  bool create_tables(const Tables& tables) {
    if (IsSkipped() || HasFatalFailure()) return false;
    switch (kind_) {
      case Kind::Sqlite: sql(tables.sqlite); break;
      case Kind::Postgres: sql(tables.postgres); break;
      case Kind::MySql: sql(tables.mysql); break;
    }
    return !HasFatalFailure();
  }

  // Starts quarrow on the database as it is now (the catalog is read at start-up).
  void start() {
    server_.emplace(support::start_quarrow({{"DATABASE_URL", url_}}));
    client_.emplace(server_->port);
  }

  // One tools/call; {s} in the arguments is the bare schema name.
  ToolOutcome call(std::string_view tool, std::string_view arguments) {
    if (!server_) start();
    json::Object params{
        {"name", json::Value(tool)},
        {"arguments", J(replace_all(std::string(arguments), "{s}", json_escaped(schema_)))}};
    json::Object request{
        {"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", std::move(params)}};
    auto r = client_->request(
        "POST", "/mcp",
        {{"authorization", server_->authorization()}, {"content-type", "application/json"}},
        json::write(json::Value(std::move(request))));
    if (!r) {
      ADD_FAILURE() << "request failed: " << r.error() << "\n" << server_->process.out();
      return {};
    }
    EXPECT_EQ(r->status, 200) << r->body;
    const json::Value body = J(r->body);
    const json::Value* result = body.find("result");
    if (result == nullptr) {
      ADD_FAILURE() << "no result: " << r->body;
      return {};
    }
    ToolOutcome out;
    if (const json::Value* c = result->find("structuredContent")) out.content = *c;
    const json::Value* flag = result->find("isError");
    out.is_error = flag != nullptr && flag->if_bool() != nullptr && *flag->if_bool();
    // The text copy carries the same value.
    const json::Value* text = result->find("content");
    if (text != nullptr && text->if_array() != nullptr && text->if_array()->size() == 1) {
      const json::Value* t = text->if_array()->front().find("text");
      EXPECT_TRUE(t != nullptr && t->is_string() && J(*t->if_string()) == out.content) << r->body;
    }
    return out;
  }

  json::Value ok(std::string_view tool, std::string_view arguments) {
    ToolOutcome out = call(tool, arguments);
    EXPECT_FALSE(out.is_error) << tool << " " << arguments << " -> " << json::write(out.content);
    return out.content;
  }

  std::string error(std::string_view tool, std::string_view arguments) {
    ToolOutcome out = call(tool, arguments);
    EXPECT_TRUE(out.is_error) << tool << " " << arguments << " -> " << json::write(out.content);
    const json::Value* message = out.content.find("error");
    return message != nullptr && message->is_string() ? *message->if_string()
                                                      : json::write(out.content);
  }

  // Every row of a table, ordered by the given column.
  json::Value rows(std::string_view table, std::string_view order = "id") {
    json::Object args{{"schema", json::Value(schema_)},
                      {"table", json::Value(table)},
                      {"order_by", json::Array{json::Object{{"column", json::Value(order)}}}}};
    return ok("db_select", json::write(json::Value(std::move(args))));
  }

  // The expected value for this backend: `common` unless the backend has its own.
  json::Value expect(std::string_view common,
                     std::map<Kind, std::string_view> per_backend = {}) const {
    auto it = per_backend.find(kind_);
    return J(replace_all(std::string(it != per_backend.end() ? it->second : common), "{s}",
                         json_escaped(schema_)));
  }

 private:
  static std::string json_escaped(const std::string& text) {
    std::string w = json::write(json::Value(text));
    return w.substr(1, w.size() - 2);
  }

  // Runs statements through the backend's client; with `rows`, its output
  // is rows in the client's plain form, returned.
  std::string admin(const std::string& statements, bool rows = false) {
    const auto script = dir_.path() / "script.sql";
    const auto output = dir_.path() / "script.out";
    support::write_file(script, statements + ";\n");
    std::string command;
    switch (kind_) {
      case Kind::Sqlite:
        command =
            "sqlite3 -bail " + shell_quote(sql_target_) + " < " + shell_quote(script.string());
        break;
      case Kind::Postgres:
        command = "psql -X -q " + std::string(rows ? "-A -t " : "") + "-v ON_ERROR_STOP=1 -d " +
                  shell_quote(url_) + " -f " + shell_quote(script.string());
        break;
      case Kind::MySql: {
        // mysql://user:password@host:port/database
        std::string_view rest = std::string_view(url_).substr(std::string_view("mysql://").size());
        const auto at = rest.rfind('@');
        const std::string_view cred = rest.substr(0, at);
        std::string_view hostpart = rest.substr(at + 1);
        hostpart = hostpart.substr(0, hostpart.find('/'));
        const auto colon = cred.find(':');
        const auto pcolon = hostpart.rfind(':');
        command = "MYSQL_PWD=" + shell_quote(cred.substr(colon + 1)) + " mysql --protocol=TCP -h " +
                  shell_quote(hostpart.substr(0, pcolon)) + " -P " +
                  shell_quote(hostpart.substr(pcolon + 1)) + " -u " +
                  shell_quote(cred.substr(0, colon)) + (rows ? " -N -B" : "") + " < " +
                  shell_quote(script.string());
        break;
      }
    }
    const int rc = std::system((command + " > " + shell_quote(output.string()) + " 2>&1").c_str());
    // A fatal failure, which create_tables() and the suites' SetUp look for.
    [&] { ASSERT_EQ(rc, 0) << statements << "\n" << read_file(output); }();
    return rc == 0 ? read_file(output) : std::string();
  }

  Kind kind_ = Kind::Sqlite;
  support::TempDir dir_;
  std::string schema_;
  std::string url_;
  std::string sql_target_;
  bool created_ = false;
  std::optional<support::Quarrow> server_;
  std::optional<support::HttpClient> client_;
};

#define TOOLS_E2E_BACKENDS(suite)                                               \
  INSTANTIATE_TEST_SUITE_P(                                                     \
      backends, suite,                                                          \
      ::testing::Values(::tools_e2e::Kind::Sqlite, ::tools_e2e::Kind::Postgres, \
                        ::tools_e2e::Kind::MySql),                              \
      ::tools_e2e::kind_name)

}  // namespace tools_e2e
