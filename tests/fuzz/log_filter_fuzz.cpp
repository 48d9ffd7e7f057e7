// The LOG_LEVEL reader. Properties: a refused list gets one of the reader's
// three messages; an accepted one has unique, well-formed targets, most
// specific first, the most verbose level as its maximum, and answers
// `enabled` as the most specific matching directive says; written back as
// "target=level" pairs it reads as the same filter.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "log/log.hpp"

namespace {

bool target_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '-' || c == '.';
}

bool covers(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  return target == directive ||
         (target.starts_with(directive) && target.substr(directive.size()).starts_with("::"));
}

// The answer of the longest matching target (targets are unique).
bool expected_enabled(const logging::Filter& f, logging::Level level, std::string_view target) {
  if (level == logging::Level::Off) return false;
  const logging::Directive* best = nullptr;
  for (const auto& d : f.directives())
    if (covers(d.target, target) && (best == nullptr || d.target.size() > best->target.size()))
      best = &d;
  return best != nullptr && level >= best->level;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto filter = logging::Filter::parse(text);
  if (!filter) {
    const std::string& m = filter.error().message;
    fuzz::check(m.starts_with("invalid filter directive \"") &&
                    (m.find("\": invalid level \"") != std::string::npos ||
                     m.ends_with("\": missing target before \"=\"") ||
                     m.find("\": unexpected character '") != std::string::npos),
                "unexpected message", m);
    return 0;
  }

  const auto& ds = filter->directives();
  logging::Level most = logging::Level::Off;
  for (std::size_t i = 0; i < ds.size(); ++i) {
    for (char c : ds[i].target)
      fuzz::check(target_char(c), "bad character kept in a target", ds[i].target);
    if (i > 0)
      fuzz::check(ds[i - 1].target.size() >= ds[i].target.size(), "not most specific first");
    for (std::size_t j = 0; j < i; ++j)
      fuzz::check(ds[j].target != ds[i].target, "target twice", ds[i].target);
    if (ds[i].level < most) most = ds[i].level;
  }
  fuzz::check(filter->max_level() == most, "max_level is not the most verbose level");

  // Probe targets: each directive's own, one below it, one beside it, and a
  // piece of the input.
  std::vector<std::string> probes = {"", "quarrow", "quarrow::db", "x"};
  for (const auto& d : ds) {
    probes.push_back(d.target);
    probes.push_back(d.target + "::sub");
    probes.push_back(d.target + "x");
    if (!d.target.empty()) probes.push_back(d.target.substr(0, d.target.size() - 1));
  }
  for (const auto& t : probes) {
    for (int l = 0; l <= 5; ++l) {
      const auto level = static_cast<logging::Level>(l);
      fuzz::check(filter->enabled(level, t) == expected_enabled(*filter, level, t),
                  "enabled disagrees", t);
    }
  }

  std::string written;
  for (auto it = ds.rbegin(); it != ds.rend(); ++it) {
    if (!written.empty()) written += ',';
    if (it->target.empty()) {
      written += logging::level_name(it->level);
    } else {
      written += it->target + "=" + std::string(logging::level_name(it->level));
    }
  }
  auto again = logging::Filter::parse(written);
  fuzz::check(again.has_value(), "written filter does not read", written);
  fuzz::check(again->directives().size() == ds.size(), "written filter reads differently", written);
  for (std::size_t i = 0; i < ds.size(); ++i) {
    fuzz::check(again->enabled(logging::Level::Trace, ds[i].target) ==
                        filter->enabled(logging::Level::Trace, ds[i].target) &&
                    again->enabled(logging::Level::Warn, ds[i].target) ==
                        filter->enabled(logging::Level::Warn, ds[i].target),
                "written filter answers differently", written);
  }
  return 0;
}
