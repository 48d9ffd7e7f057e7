#include "log/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <memory>
#include <optional>

#include <fmt/color.h>
#include <fmt/format.h>

#include "text/ascii.hpp"
#include "text/bytes.hpp"
#include "text/utf8.hpp"

namespace logging {
namespace {

struct Output {
  Filter filter;
  bool color = false;
};

// Set once by install before other threads log, then only read.
std::atomic<const Output*> output{nullptr};

thread_local const Span* thread_span = nullptr;

bool is_target_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '-' || c == '.';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<Level> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error}, {"off", Level::Off},
      {"5", Level::Trace},     {"4", Level::Debug},     {"3", Level::Info},
      {"2", Level::Warn},      {"1", Level::Error},     {"0", Level::Off},
  };
  for (const auto& [name, level] : names)
    if (text::iequals(s, name)) return level;
  return std::nullopt;
}

bool target_matches(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

void write_all(std::string_view s) noexcept {
  while (!s.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a broken stdout
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_scheme_char(char c) {
  return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Printable ASCII other than the backslash: written as it is.
bool is_plain(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '\\'; }

// The length of the prefix of `s` written as it is, found eight bytes at a
// time: most values (methods, paths, numbers) are nothing else.
std::size_t plain_prefix(std::string_view s) noexcept {
  namespace bytes = text::bytes;
  std::size_t i = 0;
  while (i + 8 <= s.size()) {
    const std::uint64_t w = bytes::load(s.data() + i);
    if (bytes::any_below(w, 0x20) | bytes::any_high(w) | bytes::any_equal(w, 0x7F) |
        bytes::any_equal(w, 0x5C))
      break;
    i += 8;
  }
  while (i < s.size() && is_plain(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// A character written as its bytes although it is well-formed: U+0080-U+009F
// are control characters too (some terminals read U+009B as the start of an
// escape sequence); the line and paragraph separators break a line for some
// viewers; and the direction marks, embeddings, overrides and isolates make
// a line read other than it is written.
bool is_control(std::string_view c) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(c[k]); };
  if (c.size() == 2) return (b(0) == 0xC2 && b(1) < 0xA0) || (b(0) == 0xD8 && b(1) == 0x9C);
  if (c.size() != 3 || b(0) != 0xE2) return false;
  if (b(1) == 0x80) return b(2) == 0x8E || b(2) == 0x8F || (b(2) >= 0xA8 && b(2) <= 0xAE);
  return b(1) == 0x81 && b(2) >= 0xA6 && b(2) <= 0xA9;
}

// "\xHH" for each of `bytes`.
void append_hex(std::string& out, std::string_view bytes) {
  constexpr char digits[] = "0123456789ABCDEF";
  for (char b : bytes) {
    const auto c = static_cast<unsigned char>(b);
    out += "\\x";
    out += digits[c >> 4];
    out += digits[c & 15];
  }
}

// Appends `s` escaped (see `escape`) while `out` stays within `limit` bytes
// (it must be within them when called). False when a part of `s` did not
// fit: a character or an escape is written whole or not at all, and nothing
// after it is written. Bytes past the limit are not looked at.
bool append_escaped(std::string& out, std::string_view s, std::size_t limit) {
  std::string piece;
  std::size_t i = 0;
  for (;;) {
    const std::size_t room = limit - out.size();
    const std::string_view rest = s.substr(i, room);
    const std::size_t run = plain_prefix(rest);
    out.append(rest.substr(0, run));
    i += run;
    if (i == s.size()) return true;
    if (run == room) return false;
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = text::sequence_length(s, i);
    piece.clear();
    if (n == 0) {
      append_hex(piece, s.substr(i, 1));  // not UTF-8
      ++i;
    } else if (n == 1) {
      switch (c) {
        case '\\': piece = "\\\\"; break;
        case '\n': piece = "\\n"; break;
        case '\r': piece = "\\r"; break;
        case '\t': piece = "\\t"; break;
        default: append_hex(piece, s.substr(i, 1));
      }
      ++i;
    } else if (is_control(s.substr(i, n))) {
      append_hex(piece, s.substr(i, n));
      i += n;
    } else {
      piece = s.substr(i, n);
      i += n;
    }
    if (piece.size() > limit - out.size()) return false;
    out += piece;
  }
}

void append_uri(std::string& out, std::string_view target) {
  const std::size_t limit = out.size() + uri_limit;
  const UserInfo u = user_info(target);
  const bool whole = u.begin == u.end ? append_escaped(out, target, limit)
                                      : append_escaped(out, target.substr(0, u.begin), limit) &&
                                            append_escaped(out, "***", limit) &&
                                            append_escaped(out, target.substr(u.end), limit);
  if (!whole) out += cut_mark;
}

constexpr std::size_t no_limit = static_cast<std::size_t>(-1);

// A name of a line (a span's, a target, a field's): written escaped, in the
// style given to it.
struct Escaped {
  std::string_view text;
};

// A time in UTC with microseconds: 2024-03-05T07:08:09.000042Z.
struct Timestamp {
  std::chrono::system_clock::time_point when;
};

// The escape codes of each part of a line; all empty without colour, so one
// writer serves both outputs.
struct Palette {
  fmt::text_style time, target, span, name, sign;
  std::array<fmt::text_style, 6> levels;  // by Level; Off has none
};

constexpr Palette plain{};
constexpr Palette coloured{
    .time = fmt::emphasis::faint,
    .target = fmt::emphasis::faint,
    .span = fmt::emphasis::bold,
    .name = fmt::emphasis::italic,
    .sign = fmt::emphasis::faint,
    .levels = {fmt::fg(fmt::terminal_color::magenta), fmt::fg(fmt::terminal_color::blue),
               fmt::fg(fmt::terminal_color::green), fmt::fg(fmt::terminal_color::yellow),
               fmt::fg(fmt::terminal_color::red), fmt::text_style()},
};

constexpr std::string_view padded_names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "  OFF"};

// An event's target and the colon after it, styled as one.
struct TargetLabel {
  std::string_view target;
};

}  // namespace

}  // namespace logging

template <>
struct fmt::formatter<logging::Timestamp> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }

  auto format(const logging::Timestamp& t, format_context& ctx) const {
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(t.when.time_since_epoch()).count();
    std::time_t secs = us / 1'000'000;
    auto micros = us % 1'000'000;
    if (micros < 0) {
      micros += 1'000'000;
      --secs;
    }
    // The date part changes once a second: it is formatted only then.
    thread_local std::time_t cached_secs = -1;
    thread_local char cached[32];
    if (secs != cached_secs) {
      std::tm tm{};
      ::gmtime_r(&secs, &tm);
      std::strftime(cached, sizeof cached, "%Y-%m-%dT%H:%M:%S", &tm);
      cached_secs = secs;
    }
    return fmt::format_to(ctx.out(), "{}.{:06}Z", cached, micros);
  }
};

template <>
struct fmt::formatter<logging::Escaped> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }

  auto format(const logging::Escaped& e, format_context& ctx) const {
    if (logging::plain_prefix(e.text) == e.text.size())
      return fmt::format_to(ctx.out(), "{}", e.text);
    return fmt::format_to(ctx.out(), "{}", logging::escape(e.text));
  }
};

template <>
struct fmt::formatter<logging::TargetLabel> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }

  auto format(const logging::TargetLabel& label, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}:", logging::Escaped{label.target});
  }
};

namespace logging {
namespace {

// Fields as "name=value", one space between them.
void append_fields(std::string& out, std::span<const Field> fields, const Palette& p) {
  auto it = std::back_inserter(out);
  bool first = true;
  for (const Field& f : fields) {
    if (!first) out += ' ';
    first = false;
    fmt::format_to(it, "{}{}", fmt::styled(Escaped{f.name}, p.name), fmt::styled('=', p.sign));
    if (f.form == Form::uri) {
      append_uri(out, f.value);
    } else {
      append_escaped(out, f.value, no_limit);
    }
  }
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  constexpr std::string_view names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "OFF"};
  return names[static_cast<std::size_t>(level)];
}

Result<Filter> Filter::parse(std::string_view list) {
  Filter f;
  std::vector<Directive> parsed;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string_view raw = list.substr(start, comma - start);
    start = comma + 1;
    const std::string_view d = trim(raw);
    if (d.empty()) continue;

    Directive directive;
    const std::size_t eq = d.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(d)) {
        directive.level = *level;
      } else {
        directive.target = std::string(d);
        directive.level = Level::Trace;
      }
    } else {
      directive.target = std::string(trim(d.substr(0, eq)));
      const std::string_view level_text = trim(d.substr(eq + 1));
      auto level = parse_level(level_text);
      if (!level)
        return fail(fmt::format(
            "invalid filter directive \"{}\": invalid level \"{}\", expected one of trace, "
            "debug, info, warn, error, off or a number 0-5",
            d, level_text));
      directive.level = *level;
      if (directive.target.empty())
        return fail(fmt::format("invalid filter directive \"{}\": missing target before \"=\"", d));
    }
    for (char c : directive.target)
      if (!is_target_char(c))
        return fail(fmt::format(
            "invalid filter directive \"{}\": unexpected character '{}' in target", d, c));
    // a later directive for the same target replaces the earlier one
    std::erase_if(parsed, [&](const Directive& x) { return x.target == directive.target; });
    parsed.push_back(std::move(directive));
  }
  std::stable_sort(parsed.begin(), parsed.end(), [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
  f.directives_ = std::move(parsed);
  for (const auto& d : f.directives_)
    if (d.level < f.max_level_) f.max_level_ = d.level;
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  if (level == Level::Off) return false;
  for (const auto& d : directives_)
    if (target_matches(d.target, target)) return level >= d.level;
  return false;
}

namespace detail {
bool enabled_slow(Level level, std::string_view target) noexcept {
  const Output* out = output.load(std::memory_order_acquire);
  return out != nullptr && out->filter.enabled(level, target);
}
}  // namespace detail

void install(Filter filter) { install(std::move(filter), std::getenv("NO_COLOR") == nullptr); }

void install(Filter filter, bool color) {
  const Level max = filter.max_level();
  // installed once for the life of the process; an earlier output is kept
  // alive because another thread may still be reading it
  auto* out = new Output{std::move(filter), color};
  output.store(out, std::memory_order_release);
  detail::max_level.store(static_cast<std::uint8_t>(max), std::memory_order_relaxed);
}

SpanScope::SpanScope(const Span& span) noexcept : previous_(thread_span) { thread_span = &span; }
SpanScope::SpanScope(const Span* span) noexcept : previous_(thread_span) { thread_span = span; }
SpanScope::~SpanScope() { thread_span = previous_; }

const Span* current_span() noexcept { return thread_span; }

std::string format_line(std::chrono::system_clock::time_point when, Level level, const Span* span,
                        std::string_view target, std::string_view message,
                        std::span<const Field> fields, bool color) {
  const Palette& p = color ? coloured : plain;
  const auto li = static_cast<std::size_t>(level);
  std::string out;
  out.reserve(128);
  auto it = std::back_inserter(out);
  fmt::format_to(it, "{} {} ", fmt::styled(Timestamp{when}, p.time),
                 fmt::styled(padded_names[li], p.levels[li]));
  if (span != nullptr) {
    fmt::format_to(it, "{}", fmt::styled(Escaped{span->name}, p.span));
    if (!span->fields.empty()) {
      fmt::format_to(it, "{}", fmt::styled('{', p.span));
      append_fields(out, span->fields, p);
      fmt::format_to(it, "{}", fmt::styled('}', p.span));
    }
    fmt::format_to(it, "{} ", fmt::styled(':', p.sign));
  }
  fmt::format_to(it, "{} ", fmt::styled(TargetLabel{target}, p.target));
  append_escaped(out, message, no_limit);
  if (!fields.empty()) {
    out += ' ';
    append_fields(out, fields, p);
  }
  out += '\n';
  return out;
}

std::string escape(std::string_view text) {
  if (plain_prefix(text) == text.size()) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  append_escaped(out, text, no_limit);
  return out;
}

std::string escape_uri(std::string_view target) {
  std::string out;
  append_uri(out, target);
  return out;
}

UserInfo user_info(std::string_view target) noexcept {
  // an origin-form target is a path: an "@" in it or its query is no user-info
  if (target.empty() || target == "*" || (target.front() == '/' && !target.starts_with("//")))
    return {};
  std::size_t start = 0;
  if (target.starts_with("//")) {
    start = 2;
  } else if (is_alpha(target.front())) {
    std::size_t i = 1;
    while (i < target.size() && is_scheme_char(target[i])) ++i;
    if (target.substr(i).starts_with("://")) start = i + 3;
  }
  // the authority ends at the path, the query or the fragment
  const std::size_t end = std::min(target.find_first_of("/?#", start), target.size());
  const std::size_t at = target.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return {};
  return {start, start + at};
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields, const Span* span) noexcept {
  event(level, target, message, std::span<const Field>(fields.begin(), fields.size()), span);
}

void event(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields, const Span* span) noexcept {
  if (!enabled(level, target)) return;
  const Output* out = output.load(std::memory_order_acquire);
  if (out == nullptr) return;
  try {
    const std::string line =
        format_line(std::chrono::system_clock::now(), level, span ? span : thread_span, target,
                    message, fields, out->color);
    // one write per line keeps lines from different threads whole
    write_all(line);
  } catch (...) {
    // logging must never take the caller down
  }
}

}  // namespace logging
