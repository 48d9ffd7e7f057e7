#pragma once

// Test support for tests that run the quarrow binary.
//
// Processes
//   support::ProcessOptions o;              // binary defaults to QUARROW_BINARY
//   o.env = {{"DATABASE_URL", "sqlite::memory:"}, {"PORT", "0"}};
//   auto p = support::Process::start(o);    // throws std::runtime_error if it cannot spawn
//   p.wait_for_err("credentials", 10s);     // waits for text on stderr (or exit)
//   p.signal(SIGINT);
//   auto st = p.wait(10s);                  // std::optional<ExitStatus>: nullopt = still running
//   EXPECT_TRUE(st && st->exited && st->code == 0);
//   p.out(), p.err()                        // everything captured so far
// The child gets exactly `env` (nothing inherited unless inherit_env), runs
// in `cwd` (default: a fresh temporary directory, so no stray ".env" is
// found), reads /dev/null, and has default signal handling. Its output goes
// to files, so it never blocks on a full pipe. The destructor kills
// (SIGKILL) and reaps a child that is still running.
//
// A running server
//   auto q = support::start_quarrow({{"DATABASE_URL", url}});
//   // q.port (a free port), q.username / q.password ("test" / "secret" unless
//   // given in env), q.authorization() -> "Basic dGVzdDpzZWNyZXQ=",
//   // q.process as above. NO_COLOR=1 and HOST=127.0.0.1 are set unless given.
//   // Returns once the port accepts connections; throws with the captured
//   // output when the process exits or times out first.
//   // `launcher`, when given, is a command that runs quarrow in its last
//   // argument: {"/usr/bin/prlimit", "--nofile=128:128"}.
//
// Ports and files
//   support::free_port()            a port that was free a moment ago (bind 0, read, close)
//   support::wait_for_port(p, 10s)  true once 127.0.0.1:p accepts a connection
//   support::TempDir d;             a fresh directory under /tmp, removed with its contents
//   support::write_file(path, text)

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// The binary that ProcessOptions runs by default. Test executables are
// compiled with QUARROW_BINARY, which this header registers at start-up.
std::string quarrow_binary();
bool set_quarrow_binary(const char* path);
#ifdef QUARROW_BINARY
namespace {
[[maybe_unused]] const bool quarrow_binary_registered = set_quarrow_binary(QUARROW_BINARY);
}
#endif

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view content);

struct ExitStatus {
  bool exited = false;  // ended through exit(); `code` is valid
  int code = -1;
  int signal = 0;  // the signal that ended it, when !exited
};

struct ProcessOptions {
  std::string binary = quarrow_binary();
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  bool inherit_env = false;   // start from this process's environment, then apply `env`
  std::filesystem::path cwd;  // empty: a fresh temporary directory
};

class Process {
 public:
  static Process start(ProcessOptions options);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Polls until `needle` appears on stdout/stderr; false on timeout or when
  // the process has exited without writing it.
  bool wait_for_out(std::string_view needle, std::chrono::milliseconds timeout);
  bool wait_for_err(std::string_view needle, std::chrono::milliseconds timeout);
  void signal(int sig) const;
  bool running();
  // The exit status once the process has ended; nullopt if it is still
  // running after `timeout`.
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);
  // The working directory it runs in.
  const std::filesystem::path& cwd() const { return cwd_; }

 private:
  Process() = default;
  bool poll();

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  std::unique_ptr<TempDir> files_;  // capture files and, by default, the cwd
  std::filesystem::path cwd_;
};

std::uint16_t free_port();
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout,
                   const std::string& host = "127.0.0.1");

struct Quarrow {
  Process process;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
  std::string authorization() const;  // the Basic header value for username/password
};

Quarrow start_quarrow(std::map<std::string, std::string> env,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30),
                      std::filesystem::path cwd = {}, std::vector<std::string> launcher = {});

// Describes a status for test messages: "exit 1", "signal 15", "running".
std::string describe(const std::optional<ExitStatus>& status);

}  // namespace support
