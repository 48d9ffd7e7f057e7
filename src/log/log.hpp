#pragma once

// Structured logging: events with a level, a target, a message and named
// fields, one line per event on standard output, filtered by a directive list
// such as "info", "warn,quarrow=debug" or "quarrow::db=trace,off".
//
//   if (logging::enabled(logging::Level::Debug, "quarrow::http")) { ...build fields... }
//   logging::event(logging::Level::Warn, "quarrow::db::pool", "slow connection acquire",
//                  {{"waited_ms", std::to_string(ms)}});
//
// `event` checks the filter itself; `enabled` lets a caller skip preparing
// fields that would be thrown away. Before `install` nothing is enabled.
// Field values are written as given, so never pass credentials or the
// Authorization header.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace logging {

enum class Level : std::uint8_t { Trace = 0, Debug, Info, Warn, Error, Off };

// A named value; both views must outlive the call that receives the field.
struct Field {
  std::string_view name;
  std::string_view value;
};

// A named context whose fields are printed before the target, as
// name{a=1 b=2}:. The HTTP layer opens the "request" span.
struct Span {
  std::string_view name;
  std::span<const Field> fields;
};

struct Directive {
  std::string target;  // empty: applies to every target
  Level level = Level::Off;
};

// A parsed directive list. An event is enabled when the most specific
// directive whose target matches its target (the target itself or a path
// below it, "a" covering "a::b") allows its level; an event no directive
// matches is disabled.
class Filter {
 public:
  // Comma-separated directives, each a level (trace, debug, info, warn,
  // error, off, case-insensitive, or 0-5 from off to trace), "target=level",
  // or a bare target (meaning trace). Empty elements are skipped; an empty
  // list enables nothing.
  static Result<Filter> parse(std::string_view list);

  bool enabled(Level level, std::string_view target) const noexcept;
  // The most verbose level any directive enables (Off when none does).
  Level max_level() const noexcept { return max_level_; }
  // Most specific first.
  const std::vector<Directive>& directives() const noexcept { return directives_; }

 private:
  std::vector<Directive> directives_;
  Level max_level_ = Level::Off;
};

namespace detail {
inline std::atomic<std::uint8_t> max_level{static_cast<std::uint8_t>(Level::Off)};
bool enabled_slow(Level level, std::string_view target) noexcept;
}  // namespace detail

// Installs the process-wide filter and output. Colours unless NO_COLOR is set
// (to any value). Call before other threads log.
void install(Filter filter);
void install(Filter filter, bool color);

inline bool enabled(Level level, std::string_view target) noexcept {
  if (static_cast<std::uint8_t>(level) < detail::max_level.load(std::memory_order_relaxed))
    return false;
  return detail::enabled_slow(level, target);
}

// Writes one event when enabled. Without `span`, the span entered on this
// thread with SpanScope (if any) is used.
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {}, const Span* span = nullptr) noexcept;
void event(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields, const Span* span = nullptr) noexcept;

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) noexcept {
  event(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) noexcept {
  event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) noexcept {
  event(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) noexcept {
  event(Level::Debug, target, message, fields);
}

// Makes `span` the current span of this thread until destroyed (nesting
// restores the outer one). The span must outlive the scope.
class SpanScope {
 public:
  explicit SpanScope(const Span& span) noexcept;
  ~SpanScope();
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;

 private:
  const Span* previous_;
};

// One formatted line, with its line feed, as the output writes it.
std::string format_line(std::chrono::system_clock::time_point when, Level level, const Span* span,
                        std::string_view target, std::string_view message,
                        std::span<const Field> fields, bool color);

std::string_view level_name(Level level) noexcept;

}  // namespace logging
