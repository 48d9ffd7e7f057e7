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
// Every text of a line is escaped as it is written (see `escape`), so a
// value from a client cannot break or forge a line; a value is otherwise
// written as given, so never pass credentials or the Authorization header.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace logging {

enum class Level : std::uint8_t { Trace = 0, Debug, Info, Warn, Error, Off };

// How a field's value is written, beyond the escaping every text gets.
enum class Form : std::uint8_t {
  text,
  // A request target as a client sent it: the user-info of an absolute URI
  // written as "***" (http://***@host/x), and the escaped text cut after
  // `uri_limit` bytes, followed by `cut_mark`.
  uri,
};

// A named value; both views must outlive the call that receives the field.
struct Field {
  std::string_view name;
  std::string_view value;
  Form form = Form::text;
};

inline constexpr std::size_t uri_limit = 512;
inline constexpr std::string_view cut_mark = "...(cut)";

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
  // The same with the span of current_span(), which may be none.
  explicit SpanScope(const Span* span) noexcept;
  ~SpanScope();
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;

 private:
  const Span* previous_;
};

// The span entered on this thread with SpanScope, or nullptr: what a caller
// hands to work it passes to another thread, to enter there in its turn.
const Span* current_span() noexcept;

// One formatted line, with its line feed, as the output writes it.
std::string format_line(std::chrono::system_clock::time_point when, Level level, const Span* span,
                        std::string_view target, std::string_view message,
                        std::span<const Field> fields, bool color);

std::string_view level_name(Level level) noexcept;

// `text` as a line writes it: well-formed UTF-8 as it is, except that a
// backslash becomes \\, line feed, carriage return and tab \n, \r and \t,
// and each byte of any other control character (U+0000-U+001F, U+007F,
// U+0080-U+009F), of the line and paragraph separators (U+2028, U+2029)
// and of the direction controls (U+061C, U+200E, U+200F, U+202A-U+202E,
// U+2066-U+2069), and each byte that is not part of well-formed UTF-8
// \xHH. The result is well-formed UTF-8 without control characters, and
// the bytes given can be read back from it.
std::string escape(std::string_view text);

// A request target as a field of Form::uri writes it.
std::string escape_uri(std::string_view target);

// Where the user-info of `target` lies, as [begin, end) ending before its
// "@": in an absolute URI ("scheme://user:pass@host/x"), a network-path
// reference ("//user@host/x") or an authority ("user:pass@host:443"), the
// authority's text up to its last "@". Empty (begin == end) when there is
// none, and always for an origin-form target ("/mcp?to=a@b").
struct UserInfo {
  std::size_t begin = 0;
  std::size_t end = 0;
};
UserInfo user_info(std::string_view target) noexcept;

}  // namespace logging
