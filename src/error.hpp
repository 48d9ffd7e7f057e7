#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

// A failure as a value: a one-line message and, when it wraps a lower
// layer's failure, that failure as its cause.
struct Error {
  std::string message;
  std::shared_ptr<const Error> cause;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, Error inner)
      : message(std::move(msg)), cause(std::make_shared<const Error>(std::move(inner))) {}
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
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
