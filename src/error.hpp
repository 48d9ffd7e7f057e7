#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

// What kind of failure an error is: what a caller decides on (whether the
// statement may have taken effect, whether the same call can succeed later),
// never by reading the message.
enum class ErrorKind : std::uint8_t {
  Other,
  BadArgument,  // the call itself is wrong: made again, it fails again
  Rejected,     // the database refused the statement; nothing of it was applied
  // The connection went before the statement reached the server, or after
  // it but with nothing it did kept (a read, a statement of a transaction
  // that went with the session).
  Lost,
  // The connection went after a write in autocommit or a COMMIT was sent:
  // the server may have applied it before it went away.
  LostAfterSend,
  PoolTimeout,  // no connection could be had before the call's deadline
};

// A failure as a value: a one-line message, its kind and, when it wraps a
// lower layer's failure, that failure as its cause.
struct Error {
  std::string message;
  std::shared_ptr<const Error> cause;
  ErrorKind kind = ErrorKind::Other;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(ErrorKind k, std::string msg) : message(std::move(msg)), kind(k) {}
  Error(std::string msg, Error inner)
      : message(std::move(msg)), cause(std::make_shared<const Error>(std::move(inner))) {}
  Error(ErrorKind k, std::string msg, Error inner)
      : message(std::move(msg)), cause(std::make_shared<const Error>(std::move(inner))), kind(k) {}
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}
inline std::unexpected<Error> fail(std::string message, Error cause) {
  return std::unexpected<Error>(Error(std::move(message), std::move(cause)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
// spelled out for compilers without aggregate deduction (clang before 17)
template <class... F>
overloaded(F...) -> overloaded<F...>;
