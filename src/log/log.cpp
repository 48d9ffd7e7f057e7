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

namespace logging {
namespace {

struct Output {
  Filter filter;
  bool color = false;
};

// Set once by install before other threads log, then only read.
std::atomic<const Output*> output{nullptr};

thread_local const Span* current_span = nullptr;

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

// Fields as "name=value", one space between them.
struct FieldList {
  std::span<const Field> fields;
  const Palette& palette;
};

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
struct fmt::formatter<logging::FieldList> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }

  auto format(const logging::FieldList& list, format_context& ctx) const {
    auto out = ctx.out();
    std::string_view separator;
    for (const logging::Field& f : list.fields) {
      out = fmt::format_to(out, "{}{}{}{}", separator, fmt::styled(f.name, list.palette.name),
                           fmt::styled('=', list.palette.sign), f.value);
      separator = " ";
    }
    return out;
  }
};

template <>
struct fmt::formatter<logging::TargetLabel> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }

  auto format(const logging::TargetLabel& label, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}:", label.target);
  }
};

namespace logging {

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

SpanScope::SpanScope(const Span& span) noexcept : previous_(current_span) { current_span = &span; }
SpanScope::~SpanScope() { current_span = previous_; }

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
    fmt::format_to(it, "{}", fmt::styled(span->name, p.span));
    if (!span->fields.empty()) {
      fmt::format_to(it, "{}{}{}", fmt::styled('{', p.span), FieldList{span->fields, p},
                     fmt::styled('}', p.span));
    }
    fmt::format_to(it, "{} ", fmt::styled(':', p.sign));
  }
  fmt::format_to(it, "{} {}", fmt::styled(TargetLabel{target}, p.target), message);
  if (!fields.empty()) fmt::format_to(it, " {}", FieldList{fields, p});
  out += '\n';
  return out;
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
        format_line(std::chrono::system_clock::now(), level, span ? span : current_span, target,
                    message, fields, out->color);
    // one write per line keeps lines from different threads whole
    write_all(line);
  } catch (...) {
    // logging must never take the caller down
  }
}

}  // namespace logging
