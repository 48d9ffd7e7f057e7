/*
 * Runs a child process with its output captured in files, and builds on that to start a quarrow
 * server and wait until it is ready. Process::start() spawns the child into a fresh TempDir;
 * poll() is the one place that reaps it and records status_, and the waiting, signalling and
 * destructor code rely on that record. start_quarrow() fills in default settings, picks a port
 * with free_port(), then watches stderr and the port, starting again if the port was taken
 * meanwhile.
 */
#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/http_client.hpp"

extern char** environ;

namespace support {
namespace {

// A function-local static is built on first use, so set_quarrow_binary() works from another file's
// static initializer, whatever the initialization order.
std::string& binary_path() {
  static std::string path;
  return path;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string quarrow_binary() { return binary_path(); }
// Returns a value only so that a namespace-scope constant can be initialized by the call, which
// makes it run at start-up.
bool set_quarrow_binary(const char* path) {
  binary_path() = path;
  return true;
}

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/quarrow-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // A moved-from TempDir has an empty path and leaves the directory to its new owner. The
  // error_code overload below keeps a failed removal from throwing out of the destructor.
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// The temporary stream is destroyed at the end of the statement, so the content is flushed and the
// file closed on return.
void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
}

Process Process::start(ProcessOptions options) {
  Process p;
  p.files_ = std::make_unique<TempDir>();
  if (options.cwd.empty()) {
    p.cwd_ = p.files_->path() / "cwd";
    std::filesystem::create_directory(p.cwd_);
  } else {
    p.cwd_ = options.cwd;
  }
  if (options.binary.empty()) options.binary = quarrow_binary();
  if (options.binary.empty()) throw std::runtime_error("no binary to start");

  std::map<std::string, std::string> env;
  if (options.inherit_env) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      const auto eq = kv.find('=');
      if (eq != std::string_view::npos)
        env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
  }
  // Applied after the inherited variables, so the caller's values win.
  for (auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp, and argv below, point into these strings, so the vectors must not change between here
  // and the spawn.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_strings{options.binary};
  arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const std::string out_path = (p.files_->path() / "stdout").string();
  const std::string err_path = (p.files_->path() / "stderr").string();
  const std::string cwd = p.cwd_.string();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // Changes directory in the child only; the test process and its other threads keep theirs.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  // Ignored and blocked signals survive an exec. Resetting both lets a signal such as SIGINT reach
  // the child even if the test runner ignores or blocks it.
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, options.binary.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0)
    throw std::runtime_error("cannot start " + options.binary + ": " + std::strerror(rc));
  // Set only after success: if start() throws earlier, the destructor sees -1 and has nothing to
  // kill.
  p.pid_ = pid;
  return p;
}

// The source's pid_ becomes -1 so that its destructor does not kill the child that now belongs
// here.
Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      status_(std::move(o.status_)),
      files_(std::move(o.files_)),
      cwd_(std::move(o.cwd_)) {}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // Running the destructor first kills and reaps a child still held here, which can block. The
    // move constructor is noexcept, so the object cannot be left destroyed.
    this->~Process();
    new (this) Process(std::move(o));
  }
  return *this;
}

Process::~Process() {
  // poll() comes first to reap a child that has already ended. files_ is destroyed after this
  // body, so the capture directory goes only after the kill and wait.
  if (pid_ > 0 && !status_ && !poll()) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
}

std::string Process::out() const { return files_ ? read_file(files_->path() / "stdout") : ""; }
std::string Process::err() const { return files_ ? read_file(files_->path() / "stderr") : ""; }

// True once the child has ended, or when there is none. waitpid can report a child only once, so
// the result is kept in status_ for later calls.
bool Process::poll() {
  if (status_) return true;
  if (pid_ <= 0) return true;
  int st = 0;
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == 0) return false;
  // If waitpid fails, the defaults are recorded and the process counts as ended, so the waiting
  // loops stop.
  ExitStatus s;
  if (r == pid_) {
    if (WIFEXITED(st)) {
      s.exited = true;
      s.code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
      s.signal = WTERMSIG(st);
    }
  }
  status_ = s;
  return true;
}

bool Process::running() { return !poll(); }

// Polls before looking at the clock, so a zero timeout still makes one check.
std::optional<ExitStatus> Process::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!poll()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

void Process::signal(int sig) const {
  // Once the child is reaped the system may give its pid to another process, so nothing is sent
  // after status_ is set.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

bool Process::wait_for_out(std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The state is taken before the output is read. In the other order, text written just before
    // the exit could be missed and reported as absent.
    const bool ended = poll();
    if (out().find(needle) != std::string::npos) return true;
    if (ended || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Process::wait_for_err(std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // As for stdout: check for the end first, then read, so the last output is still searched.
    const bool ended = poll();
    if (err().find(needle) != std::string::npos) return true;
    if (ended || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Binding to port 0 lets the kernel choose a port and getsockname tells which. It is released
// before returning, so another process can take it before the caller binds.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout, const std::string& host) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each attempt uses a new socket, because one whose connect failed cannot portably be used
    // again.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Quarrow::authorization() const { return basic_auth(username, password); }

Quarrow start_quarrow(std::map<std::string, std::string> env, std::chrono::milliseconds timeout,
                      std::filesystem::path cwd, std::vector<std::string> launcher) {
  // another process may take the port between the probe and the bind: retry
  for (int attempt = 0;; ++attempt) {
    // Each attempt starts from the caller's settings, so a retry picks a new port, while `env`
    // still shows whether the caller fixed one.
    std::map<std::string, std::string> e = env;
    const std::uint16_t port =
        e.contains("PORT") ? static_cast<std::uint16_t>(std::stoi(e["PORT"])) : free_port();
    // try_emplace leaves a value the caller gave untouched.
    e.try_emplace("PORT", std::to_string(port));
    e.try_emplace("HOST", "127.0.0.1");
    e.try_emplace("NO_COLOR", "1");
    e.try_emplace("BASIC_AUTH_USERNAME", "test");
    e.try_emplace("BASIC_AUTH_PASSWORD", "secret");
    ProcessOptions o;
    o.env = e;
    o.cwd = cwd;
    if (!launcher.empty()) {
      o.args.assign(launcher.begin() + 1, launcher.end());
      // The quarrow path must be appended before o.binary is replaced. With launcher {"prlimit",
      // "--nofile=128:128"}, prlimit is started with that option followed by the quarrow path.
      o.args.push_back(o.binary);
      o.binary = launcher.front();
    }
    Quarrow q{Process::start(o), port, e["BASIC_AUTH_USERNAME"], e["BASIC_AUTH_PASSWORD"]};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline && q.process.running()) {
      // Both signs are needed: an open port alone could belong to another process that took it
      // first.
      if (q.process.err().find("MCP Basic Auth credentials") != std::string::npos &&
          wait_for_port(port, std::chrono::milliseconds(50)))
        return q;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A zero timeout only collects the status; nullopt here means that the deadline passed with
    // the process still running.
    const auto status = q.process.wait(std::chrono::milliseconds(0));
    const std::string err = q.process.err();
    // Allows at most four starts, attempts 0 to 3. A port fixed by the caller is not retried, as
    // the next attempt would use the same one.
    if (status && attempt < 3 && !env.contains("PORT") &&
        err.find("Address already in use") != std::string::npos)
      continue;
    throw std::runtime_error("quarrow did not start (" + describe(status) + ")\nstdout:\n" +
                             q.process.out() + "\nstderr:\n" + err);
  }
}

std::string describe(const std::optional<ExitStatus>& status) {
  if (!status) return "running";
  if (status->exited) return "exit " + std::to_string(status->code);
  return "signal " + std::to_string(status->signal);
}

}  // namespace support
