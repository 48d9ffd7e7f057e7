#pragma once

// Shared pieces of the reliability tests: tool calls from many threads,
// direct SQL through the databases' own command-line clients, latency and
// memory figures, and the figure lines that scripts/reliability-report.sh
// turns into docs/explanation/reliability.md.
//
//   rel::Caller c(port, auth);                  // one per thread (one keep-alive connection)
//   rel::Call r = c.call("db_insert", args);    // r.ok(), r.message(), r.content, r.ms
//   rel::Sql db(url);  db.run("CREATE ...");  db.query("SELECT ...") -> rows of fields
//   rel::figure("pooler", "calls", 400);        // a line in $QUARROW_RELIABILITY_FIGURES

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json/value.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/sql.hpp"

namespace rel {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

using support::shell_quote;
inline std::string slurp(const std::filesystem::path& path) { return support::read_file(path); }

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// ---------------------------------------------------------------------------
// Figures. With QUARROW_RELIABILITY_FIGURES set, every figure is appended to
// that file as "<group>\t<key>\t<value>"; without it they only go to the log.

inline void figure(std::string_view group, std::string_view key, const std::string& value) {
  static std::mutex m;
  std::lock_guard lock(m);
  std::string v = value;
  std::replace(v.begin(), v.end(), '\n', ' ');
  std::replace(v.begin(), v.end(), '\t', ' ');
  std::printf("[figure] %.*s %.*s = %s\n", int(group.size()), group.data(), int(key.size()),
              key.data(), v.c_str());
  const std::string path = env_or_empty("QUARROW_RELIABILITY_FIGURES");
  if (path.empty()) return;
  std::ofstream out(path, std::ios::app);
  out << group << '\t' << key << '\t' << v << '\n';
}
template <class T>
requires std::is_arithmetic_v<T>
void figure(std::string_view group, std::string_view key, T value) {
  std::ostringstream s;
  s.precision(3);
  s << std::fixed << value;
  std::string text = s.str();
  if constexpr (std::is_integral_v<T>) text = std::to_string(value);
  figure(group, key, text);
}

// p50/p99/max of a list of latencies in milliseconds.
struct Latency {
  std::size_t n = 0;
  double p50 = 0, p99 = 0, max = 0;
};
inline Latency latency(std::vector<double> ms) {
  Latency l;
  l.n = ms.size();
  if (ms.empty()) return l;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, std::size_t(q * double(ms.size())))];
  };
  l.p50 = at(0.50);
  l.p99 = at(0.99);
  l.max = ms.back();
  return l;
}
inline void figure_latency(std::string_view group, std::string_view what, const Latency& l) {
  std::ostringstream s;
  s.precision(2);
  s << std::fixed << "n=" << l.n << " p50=" << l.p50 << "ms p99=" << l.p99 << "ms max=" << l.max
    << "ms";
  figure(group, what, s.str());
}

// VmRSS of a process in KiB (0 when it cannot be read).
// A plain socket to 127.0.0.1:port, or -1.
inline int connect_raw(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline long vm_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Tool calls

struct Call {
  bool transport = false;  // an HTTP response arrived
  int status = 0;
  bool is_error = false;
  json::Value content;
  std::string failure;  // transport failure, or the body of a non-200 answer
  double ms = 0;
  Clock::time_point start, end;

  bool ok() const { return transport && status == 200 && !is_error; }
  // The tool's error message, or what went wrong on the way.
  std::string message() const {
    if (!transport || status != 200)
      return failure.empty() ? "http " + std::to_string(status) : failure;
    const json::Value* m = content.find("error");
    return m != nullptr && m->is_string() ? *m->if_string() : json::write(content);
  }
  // A number member of the result ("rows_affected"), or -1.
  long long number(std::string_view key) const {
    const json::Value* v = content.find(key);
    if (v == nullptr || !v->is_number()) return -1;
    auto n = json::as_int64(*v->if_number());
    return n ? *n : -1;
  }
};

class Caller {
 public:
  Caller(std::uint16_t port, std::string authorization)
      : client_(port), authorization_(std::move(authorization)) {
    client_.set_timeout(120s);
  }

  Call call(std::string_view tool, json::Value arguments) {
    json::Object params{{"name", json::Value(tool)}, {"arguments", std::move(arguments)}};
    json::Object request{
        {"jsonrpc", "2.0"}, {"id", ++id_}, {"method", "tools/call"}, {"params", std::move(params)}};
    return post(json::write(json::Value(std::move(request))));
  }

  Call post(const std::string& body) {
    Call c;
    c.start = Clock::now();
    auto r = client_.request(
        "POST", "/mcp", {{"authorization", authorization_}, {"content-type", "application/json"}},
        body);
    c.end = Clock::now();
    c.ms = std::chrono::duration<double, std::milli>(c.end - c.start).count();
    if (!r) {
      c.failure = "transport: " + r.error();
      client_.close();
      return c;
    }
    c.transport = true;
    c.status = r->status;
    if (r->status != 200) {
      c.failure = "http " + std::to_string(r->status) + ": " + r->body.substr(0, 200);
      return c;
    }
    auto v = json::parse(r->body);
    if (!v) {
      c.failure = "unreadable body: " + r->body.substr(0, 200);
      c.status = -1;
      return c;
    }
    const json::Value* result = v->find("result");
    if (result == nullptr) {
      c.failure = "no result: " + r->body.substr(0, 200);
      c.status = -1;
      return c;
    }
    if (const json::Value* s = result->find("structuredContent")) c.content = *s;
    const json::Value* flag = result->find("isError");
    c.is_error = flag != nullptr && flag->if_bool() != nullptr && *flag->if_bool();
    return c;
  }

  support::HttpClient& http() { return client_; }

 private:
  support::HttpClient client_;
  std::string authorization_;
  std::int64_t id_ = 0;
};

// Table arguments with extra members.
inline json::Value args(std::string_view schema, std::string_view table, json::Object extra = {}) {
  extra.emplace("schema", json::Value(schema));
  extra.emplace("table", json::Value(table));
  return json::Value(std::move(extra));
}

// A short summary of failure messages: "message ×count; …".
class MessageTally {
 public:
  // Runs of digits count as one "N", so that messages naming ids group together.
  void add(const std::string& m) {
    std::string key;
    for (char c : m.substr(0, 200)) {
      if (c >= '0' && c <= '9') {
        if (key.empty() || key.back() != 'N') key.push_back('N');
      } else {
        key.push_back(c);
      }
    }
    std::lock_guard lock(m_);
    ++counts_[key];
  }
  std::string summary() const {
    std::lock_guard lock(m_);
    std::string out;
    for (const auto& [m, n] : counts_) {
      if (!out.empty()) out += " | ";
      out += std::to_string(n) + "x \"" + m + "\"";
    }
    return out.empty() ? "none" : out;
  }
  std::map<std::string, int> counts() const {
    std::lock_guard lock(m_);
    return counts_;
  }

 private:
  mutable std::mutex m_;
  std::map<std::string, int> counts_;
};

// ---------------------------------------------------------------------------
// Direct SQL through psql / mariadb, outside quarrow.

class Sql {
 public:
  explicit Sql(std::string url) : url_(std::move(url)) {
    postgres_ = url_.starts_with("postgres");
    if (!postgres_) {
      // mysql://user:password@host:port/database
      std::string_view rest = std::string_view(url_).substr(std::string_view("mysql://").size());
      const auto at = rest.rfind('@');
      const std::string_view cred = rest.substr(0, at);
      std::string_view hostpart = rest.substr(at + 1);
      const auto slash = hostpart.find('/');
      database_ = std::string(hostpart.substr(slash + 1));
      database_ = database_.substr(0, database_.find('?'));
      hostpart = hostpart.substr(0, slash);
      const auto colon = cred.find(':');
      const auto pcolon = hostpart.rfind(':');
      mysql_prefix_ = "MYSQL_PWD=" + shell_quote(cred.substr(colon + 1)) +
                      " mariadb --no-defaults --protocol=TCP -N -B -h " +
                      shell_quote(hostpart.substr(0, pcolon)) + " -P " +
                      shell_quote(hostpart.substr(pcolon + 1)) + " -u " +
                      shell_quote(cred.substr(0, colon)) + " " + shell_quote(database_);
    }
  }

  bool postgres() const { return postgres_; }
  const std::string& url() const { return url_; }

  // Runs statements; the output (tab-separated, no headers), or nullopt and
  // the client's message in `error`.
  std::optional<std::string> try_run(std::string_view statements,
                                     std::string* error = nullptr) const {
    const auto script = dir_.path() / ("s" + std::to_string(counter_++) + ".sql");
    const auto output = dir_.path() / ("o" + std::to_string(counter_) + ".out");
    support::write_file(script, std::string(statements) + ";\n");
    const std::string command = postgres_
                                    ? "psql -X -q -A -t -F '\t' -v ON_ERROR_STOP=1 -d " +
                                          shell_quote(url_) + " -f " + shell_quote(script.string())
                                    : mysql_prefix_ + " < " + shell_quote(script.string());
    const int rc = std::system((command + " > " + shell_quote(output.string()) + " 2>&1").c_str());
    std::string out = slurp(output);
    std::filesystem::remove(script);
    std::filesystem::remove(output);
    if (rc != 0) {
      if (error != nullptr) *error = out;
      return std::nullopt;
    }
    return out;
  }

  std::string run(std::string_view statements) const {
    std::string error;
    auto out = try_run(statements, &error);
    EXPECT_TRUE(out.has_value()) << statements << "\n" << error;
    return out.value_or("");
  }

  // Rows of tab-separated fields.
  std::vector<std::vector<std::string>> query(std::string_view select) const {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(run(select));
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      std::vector<std::string> fields;
      std::size_t from = 0;
      for (std::size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
        fields.push_back(line.substr(from, tab - from));
      fields.push_back(line.substr(from));
      rows.push_back(std::move(fields));
    }
    return rows;
  }

  std::string quoted(std::string_view ident) const {
    return support::quote_ident(ident, postgres_ ? '"' : '`');
  }

 private:
  std::string url_;
  bool postgres_ = true;
  std::string database_;
  std::string mysql_prefix_;
  support::TempDir dir_;
  mutable std::atomic<int> counter_{0};
};

// A scratch schema (PostgreSQL) or database (MariaDB) on a server, dropped at the end.
class Scratch {
 public:
  Scratch(const Sql& admin, std::string_view prefix) : admin_(admin) {
    static std::atomic<int> counter{0};
    name_ =
        std::string(prefix) + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    const char* kind = admin_.postgres() ? "SCHEMA" : "DATABASE";
    admin_.run(std::string("DROP ") + kind + " IF EXISTS " + admin_.quoted(name_) +
               (admin_.postgres() ? " CASCADE" : "") + ";\nCREATE " + kind + " " +
               admin_.quoted(name_));
  }
  ~Scratch() {
    const char* kind = admin_.postgres() ? "SCHEMA" : "DATABASE";
    (void)admin_.try_run(std::string("DROP ") + kind + " IF EXISTS " + admin_.quoted(name_) +
                         (admin_.postgres() ? " CASCADE" : ""));
  }
  const std::string& name() const { return name_; }
  // "schema"."table" / `db`.`table`
  std::string table(std::string_view t) const {
    return admin_.quoted(name_) + "." + admin_.quoted(t);
  }

 private:
  const Sql& admin_;
  std::string name_;
};

// Runs `body(worker)` on `n` threads and joins them.
template <class F>
void parallel(int n, F body) {
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { body(i); });
  for (auto& t : threads) t.join();
}

inline std::string source_dir() { return QUARROW_SOURCE_DIR; }

// The fenced block of a documentation page (relative to the source tree)
// between the comments "<!-- NAME: begin" and "<!-- NAME: end": the page
// shows what the test runs. Throws when the page or a marker is missing.
inline std::string doc_block(const std::string& page, const std::string& name) {
  const std::string text = slurp(source_dir() + "/" + page);
  const auto begin = text.find("<!-- " + name + ": begin");
  const auto end = text.find("<!-- " + name + ": end");
  if (begin == std::string::npos || end == std::string::npos || end < begin)
    throw std::runtime_error(page + " has no \"" + name + "\" block");
  const auto fence = text.find("```", begin);
  const auto body = text.find('\n', fence);
  const auto close = text.find("\n```", body);
  if (fence == std::string::npos || fence > end || close == std::string::npos || close > end)
    throw std::runtime_error(page + ": the \"" + name + "\" markers hold no fenced block");
  return text.substr(body + 1, close - body);
}

// `text` with every whole-word `word` (letters, digits, _) replaced by `by`.
inline std::string replace_word(std::string text, const std::string& word, const std::string& by) {
  auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at)) {
    const bool starts = at == 0 || !is_word(text[at - 1]);
    const bool ends = at + word.size() == text.size() || !is_word(text[at + word.size()]);
    if (starts && ends) {
      text.replace(at, word.size(), by);
      at += by.size();
    } else {
      at += word.size();
    }
  }
  return text;
}

}  // namespace rel
