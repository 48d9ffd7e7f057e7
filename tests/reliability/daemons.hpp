#pragma once

// Throwaway PgBouncer and HAProxy instances on free 127.0.0.1 ports, and
// private PostgreSQL / MariaDB servers (scripts/test-servers.sh with a state
// folder of their own) that a test may stop and start again.

#include <sys/stat.h>

#include <optional>
#include <regex>
#include <stdexcept>
#include <string>

#include "reliability/reliability.hpp"

namespace rel {

// postgres://user:password@host:port/database
struct PgUrl {
  std::string user, password, host, port, database;
  static PgUrl parse(std::string_view url) {
    static const std::regex re(
        R"(^postgres(?:ql)?://([^:@/]+):([^@/]*)@([^:/]+):(\d+)/([^?]+).*$)");
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_match(url.begin(), url.end(), m, re))
      throw std::runtime_error("unexpected url " + std::string(url));
    return {m[1], m[2], m[3], m[4], m[5]};
  }
};

class PgBouncer {
 public:
  // A transaction-mode pooler in front of the server of `pg_url` with
  // `pool_size` server connections per database and user; `more_users`
  // (name, password) may log in besides the URL's own. Startup parameters
  // other than the ones PgBouncer tracks are refused unless `ignored` lists
  // them (then they are dropped).
  PgBouncer(const std::string& pg_url, int pool_size,
            const std::vector<std::pair<std::string, std::string>>& more_users = {},
            const std::string& ignored = "extra_float_digits,options")
      : server_(PgUrl::parse(pg_url)) {
    port_ = support::free_port();
    ::chmod(dir_.path().c_str(), 0755);  // pgbouncer drops to the postgres user
    const auto ini = dir_.path() / "pgbouncer.ini";
    const auto users = dir_.path() / "users.txt";
    std::string user_lines = "\"" + server_.user + "\" \"" + server_.password + "\"\n";
    for (const auto& [name, password] : more_users)
      user_lines += "\"" + name + "\" \"" + password + "\"\n";
    support::write_file(users, user_lines);
    support::write_file(
        ini, "[databases]\n" + server_.database + " = host=" + server_.host +
                 " port=" + server_.port + " dbname=" + server_.database +
                 "\n[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = " + std::to_string(port_) +
                 "\nauth_type = plain\nauth_file = " + users.string() +
                 "\npool_mode = transaction\ndefault_pool_size = " + std::to_string(pool_size) +
                 "\nmax_client_conn = 500\nunix_socket_dir =\nlogfile =\npidfile =\n"
                 "ignore_startup_parameters = " +
                 ignored + "\n");
    ::chmod(ini.c_str(), 0644);
    ::chmod(users.c_str(), 0644);
    start();
  }
  ~PgBouncer() { stop(); }

  // Stops it (SIGINT: its server connections close, clients are cut off);
  // start() runs it again on the same port.
  void stop() {
    if (process_ && process_->running()) {
      process_->signal(SIGINT);
      (void)process_->wait(5s);
    }
  }
  void start() {
    support::ProcessOptions o;
    o.binary = "/usr/sbin/pgbouncer";
    // It refuses to run as root; -u makes it switch to the postgres user.
    if (::geteuid() == 0) o.args = {"-u", "postgres"};
    o.args.push_back((dir_.path() / "pgbouncer.ini").string());
    o.cwd = dir_.path();
    process_.emplace(support::Process::start(o));
    if (!support::wait_for_port(port_, 10s)) {
      throw std::runtime_error("pgbouncer did not start:\n" + process_->out() + process_->err());
    }
  }
  std::string url() const {
    return "postgres://" + server_.user + ":" + server_.password +
           "@127.0.0.1:" + std::to_string(port_) + "/" + server_.database;
  }
  // The same pooled database as another user.
  std::string url_as(const std::string& user, const std::string& password) const {
    return "postgres://" + user + ":" + password + "@127.0.0.1:" + std::to_string(port_) + "/" +
           server_.database;
  }
  std::uint16_t port() const { return port_; }
  std::string log() const { return process_->out() + process_->err(); }

 private:
  PgUrl server_;
  support::TempDir dir_;
  std::uint16_t port_ = 0;
  std::optional<support::Process> process_;
};

class HaProxy {
 public:
  // Round-robin over the given backends in HTTP mode; a request is sent
  // again elsewhere only when the connection to a server could not be made.
  // A slow health answer on a busy machine does not take a server out: each
  // check may take 2 s and two must fail in a row.
  explicit HaProxy(const std::vector<std::uint16_t>& servers) {
    port_ = support::free_port();
    std::string cfg =
        "global\n  maxconn 4000\n"
        "defaults\n  mode http\n  timeout connect 2s\n  timeout client 120s\n  timeout server "
        "120s\n"
        "  retries 3\n  option redispatch 1\n  option http-server-close\n  timeout check 2s\n"
        "frontend in\n  bind 127.0.0.1:" +
        std::to_string(port_) +
        "\n  default_backend quarrow\n"
        "backend quarrow\n  balance roundrobin\n  option httpchk GET /health\n";
    for (std::size_t i = 0; i < servers.size(); ++i) {
      cfg += "  server q" + std::to_string(i + 1) + " 127.0.0.1:" + std::to_string(servers[i]) +
             " check inter 100ms fall 2 rise 1\n";
    }
    launch(cfg);
  }
  // The given backend section (named quarrow, from a documentation page)
  // behind one frontend, and a statistics page on a port of its own.
  struct Backend {
    std::string section;
  };
  explicit HaProxy(const Backend& backend) {
    port_ = support::free_port();
    stats_port_ = support::free_port();
    launch(
        "global\n  maxconn 4000\n"
        "defaults\n  mode http\n  timeout connect 2s\n  timeout client 120s\n"
        "  timeout server 120s\n  retries 3\n  option redispatch 1\n"
        "  option http-server-close\n"
        "frontend in\n  bind 127.0.0.1:" +
        std::to_string(port_) +
        "\n  default_backend quarrow\n"
        "listen stats\n  bind 127.0.0.1:" +
        std::to_string(stats_port_) + "\n  stats enable\n  stats uri /stats\n" + backend.section);
  }
  ~HaProxy() {
    if (process_ && process_->running()) {
      process_->signal(SIGTERM);
      (void)process_->wait(5s);
    }
  }

  std::uint16_t port() const { return port_; }
  std::string log() const { return process_->out() + process_->err(); }

  // A field of one server of backend quarrow on the statistics page (CSV:
  // 7 stot, the requests it was given; 17 status, "UP", "DOWN", "UP 1/2", ...),
  // or "" when it is not listed.
  std::string server_field(std::string_view server, int field) const {
    support::HttpClient c(stats_port_);
    auto r = c.request("GET", "/stats;csv", {}, "");
    if (!r) return "";
    std::istringstream in(r->body);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("quarrow," + std::string(server) + ",")) continue;
      std::size_t from = 0;
      for (int f = 0; f < field; ++f) from = line.find(',', from) + 1;
      return line.substr(from, line.find(',', from) - from);
    }
    return "";
  }
  std::string server_status(std::string_view server) const { return server_field(server, 17); }
  long long server_requests(std::string_view server) const {
    const std::string n = server_field(server, 7);
    return n.empty() ? -1 : std::stoll(n);
  }

 private:
  void launch(const std::string& cfg) {
    const auto path = dir_.path() / "haproxy.cfg";
    support::write_file(path, cfg);
    support::ProcessOptions o;
    o.binary = "/usr/sbin/haproxy";
    o.args = {"-db", "-f", path.string()};
    o.cwd = dir_.path();
    process_.emplace(support::Process::start(o));
    if (!support::wait_for_port(port_, 10s)) {
      throw std::runtime_error("haproxy did not start:\n" + process_->out() + process_->err());
    }
  }

  support::TempDir dir_;
  std::uint16_t port_ = 0, stats_port_ = 0;
  std::optional<support::Process> process_;
};

// PostgreSQL and MariaDB of this test alone, which it may stop and start.
class OwnServers {
 public:
  OwnServers() {
    state_ = dir_.path() / "state";
    ok_ = script("start");
    if (!ok_) return;
    for (const std::string& line : split_lines(slurp(output_))) {
      auto take = [&](std::string_view name, std::string& into) {
        const std::string prefix = "export " + std::string(name) + "=";
        if (line.starts_with(prefix)) into = line.substr(prefix.size());
      };
      take("QUARROW_TEST_PG_URL", pg_url_);
      take("QUARROW_TEST_MYSQL_URL", mysql_url_);
    }
  }
  ~OwnServers() { (void)script("stop"); }

  bool ok() const { return ok_ && !pg_url_.empty() && !mysql_url_.empty(); }
  std::string failure() const { return slurp(output_); }
  const std::string& pg_url() const { return pg_url_; }
  const std::string& mysql_url() const { return mysql_url_; }

  // Stops one server ("postgres" or "mariadb"), keeping its port and data.
  bool stop(std::string_view which) { return script("stop-one " + std::string(which)); }
  // Starts it again on the same port with the same data.
  bool start(std::string_view which) { return script("start-one " + std::string(which)); }

 private:
  static std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // Ports of their own (10000-13998 and 14000-17998, below the kernel's
  // ephemeral range and the shared servers' 23306/25432 up): while one is
  // down, no other test's server and no outgoing connection takes its port.
  bool script(const std::string& args) const {
    const int spread = 2 * (::getpid() % 2000);
    const std::string command =
        "QUARROW_TEST_STATE=" + shell_quote(state_.string()) +
        " QUARROW_TEST_TLS_SERVERS=0 QUARROW_TEST_PG_PORT=" + std::to_string(10000 + spread) +
        " QUARROW_TEST_MYSQL_PORT=" + std::to_string(14000 + spread) + " " +
        shell_quote(source_dir() + "/scripts/test-servers.sh") + " " + args + " > " +
        shell_quote(output_.string()) + " 2>&1";
    return std::system(command.c_str()) == 0;
  }

  support::TempDir dir_;
  std::filesystem::path state_;
  std::filesystem::path output_ = dir_.path() / "script.out";
  bool ok_ = false;
  std::string pg_url_, mysql_url_;
};

}  // namespace rel
