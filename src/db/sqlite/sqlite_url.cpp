#include "db/sqlite/sqlite_url.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <boost/url/pct_string_view.hpp>

#include <atomic>
#include <cstdint>

namespace db::sqlite {

namespace {

// Every '%' must start a %XX escape; '+' is a plus. `where` names the part
// of the URL for the error.
Result<std::string> percent_decode(std::string_view in, std::string_view where) {
  auto valid = boost::urls::make_pct_string_view(in);
  if (!valid) return fail("invalid sqlite URL: bad percent-encoding in " + std::string(where));
  return valid->decode();
}

std::string memory_name() {
  static std::atomic<std::uint64_t> counter{0};
  // A name starting with "/" makes memdb share the database between the
  // connections of this process that open it.
  return "file:/quarrow-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) +
         "?vfs=memdb";
}

}  // namespace

Result<Target> parse_url(std::string_view url) {
  std::string_view rest = url.substr(std::string_view("sqlite:").size());
  if (rest.starts_with("//")) rest.remove_prefix(2);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  auto path = percent_decode(rest, "the file name");
  if (!path) return std::unexpected(std::move(path.error()));

  std::string mode = "rw";
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto key = percent_decode(pair.substr(0, eq), "the options");
    auto value = percent_decode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), "the options");
    if (!key) return std::unexpected(std::move(key.error()));
    if (!value) return std::unexpected(std::move(value.error()));
    if (*key != "mode") return fail("invalid sqlite URL: unknown parameter " + *key);
    if (*value != "ro" && *value != "rw" && *value != "rwc" && *value != "memory") {
      return fail("invalid sqlite URL: unknown mode " + *value);
    }
    mode = *value;
  }

  Target t;
  t.flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
  if (*path == ":memory:" || mode == "memory") {
    t.memory = true;
    t.filename = memory_name();
    t.flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    return t;
  }
  if (path->empty()) return fail("invalid sqlite URL: no database file named");
  if (path->find('\0') != std::string::npos) {
    return fail("invalid sqlite URL: NUL in the file name");
  }
  // With URI names on, a path that happens to begin with "file:" would be
  // read as a URI; "./" keeps it a plain file name.
  t.filename = path->starts_with("file:") ? "./" + *path : *path;
  if (mode == "ro") {
    t.flags |= SQLITE_OPEN_READONLY;
  } else if (mode == "rw") {
    t.flags |= SQLITE_OPEN_READWRITE;
  } else {
    t.flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  }
  return t;
}

}  // namespace db::sqlite
