#include "db/postgres/postgres_url.hpp"

#include <libpq-fe.h>

#include <cstdlib>
#include <memory>

#include "db/url_redact.hpp"

namespace db::postgres {

namespace {

// libpq's default port, which it gives a server whose place in a port list
// is empty.
constexpr const char* default_port = "5432";

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// What libpq would find wrong in the percent-encoding of `s`, or "".
std::string percent_problem(std::string_view s, std::string_view what) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) {
      return "bad percent-encoding in " + std::string(what) +
             ": each \"%\" must begin an escape of two hex digits (\"%\" itself is written %25)";
    }
    if (s[i + 1] == '0' && s[i + 2] == '0') {
      return "an escaped NUL byte in " + std::string(what) + ", which libpq does not accept";
    }
    i += 2;
  }
  return "";
}

// The user name of a postgres:// URL as libpq finds it: the text before ":"
// or "@" when an "@" comes before any "/".
std::string_view url_user(std::string_view url) {
  for (std::string_view prefix : {"postgresql://", "postgres://"}) {
    if (!url.starts_with(prefix)) continue;
    const std::string_view rest = url.substr(prefix.size());
    const std::size_t end = rest.find_first_of("@/");
    if (end == std::string_view::npos || rest[end] != '@') return {};
    return rest.substr(0, std::min(rest.find(':'), end));
  }
  return {};
}

Error url_error(std::string_view url, std::string what) {
  return Error("invalid database URL " + redact_url(url) + ": " + what);
}

struct OptionsFree {
  void operator()(PQconninfoOption* o) const noexcept { PQconninfoFree(o); }
};

// The options `url` sets, decoded, as libpq reads them.
Result<std::vector<std::pair<std::string, std::string>>> read_options(std::string_view url) {
  // Secrets first, in this service's own words, so that libpq's message,
  // which quotes the token it could not decode, is never needed for them.
  if (const std::string_view user = url_user(url); !user.empty()) {
    if (auto problem = percent_problem(user, "the user name"); !problem.empty())
      return std::unexpected(url_error(url, std::move(problem)));
  }
  for (const UrlSecret& secret : url_secrets(url)) {
    const std::string what =
        secret.user_info ? "the password" : "the value of " + std::string(secret.name);
    auto problem = percent_problem(url.substr(secret.begin, secret.end - secret.begin), what);
    if (!problem.empty()) return std::unexpected(url_error(url, std::move(problem)));
  }

  const std::string text(url);
  char* message = nullptr;
  std::unique_ptr<PQconninfoOption, OptionsFree> options(PQconninfoParse(text.c_str(), &message));
  if (!options) {
    std::string why = "out of memory while reading the database URL";
    if (message) why = redact_message(trimmed(message), url);
    PQfreemem(message);
    // Without "//" libpq reads the text as key=value words.
    const bool no_slashes = (url.starts_with("postgres:") && !url.starts_with("postgres://")) ||
                            (url.starts_with("postgresql:") && !url.starts_with("postgresql://"));
    if (no_slashes) why += " (a URL begins postgres:// or postgresql://)";
    return std::unexpected(url_error(url, std::move(why)));
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    if (o->val != nullptr) out.emplace_back(o->keyword, o->val);
  }
  return out;
}

// libpq's reading of a comma-separated list: every comma separates, nothing
// is trimmed.
std::vector<std::string> split_list(const std::string& list) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = list.find(',', at);
    out.push_back(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) return out;
    at = comma + 1;
  }
}

}  // namespace

Result<void> check_url(std::string_view url) {
  if (auto options = read_options(url); !options)
    return std::unexpected(std::move(options.error()));
  return {};
}

Result<std::optional<ServerList>> server_list(std::string_view url) {
  auto options = read_options(url);
  if (!options) return std::unexpected(std::move(options.error()));

  ServerList list;
  std::string host, hostaddr, port, attrs;
  for (auto& [key, value] : *options) {
    if (key == "host") {
      host = value;
    } else if (key == "hostaddr") {
      hostaddr = value;
    } else if (key == "port") {
      port = value;
    } else {
      if (key == "target_session_attrs") attrs = value;
      list.options.emplace_back(key, value);
    }
  }
  if (attrs.empty()) {
    if (const char* env = std::getenv("PGTARGETSESSIONATTRS")) attrs = env;
  }
  list.prefer_standby = attrs == "prefer-standby";
  if (list.prefer_standby) {
    std::erase_if(list.options, [](const auto& o) { return o.first == "target_session_attrs"; });
  }

  // As libpq counts: the hostaddr list if there is one, else the host list.
  const std::vector<std::string> addrs =
      hostaddr.empty() ? std::vector<std::string>{} : split_list(hostaddr);
  const std::vector<std::string> hosts =
      host.empty() ? std::vector<std::string>{} : split_list(host);
  const std::size_t count = !addrs.empty() ? addrs.size() : !hosts.empty() ? hosts.size() : 1;
  if (!hosts.empty() && hosts.size() != count) {
    return fail("could not match " + std::to_string(hosts.size()) + " host names to " +
                std::to_string(count) + " hostaddr values");
  }
  std::vector<std::string> ports = port.empty() ? std::vector<std::string>{} : split_list(port);
  if (ports.size() == 1) ports.resize(count, ports.front());
  if (!ports.empty() && ports.size() != count) {
    return fail("could not match " + std::to_string(ports.size()) + " port numbers to " +
                std::to_string(count) + " hosts");
  }
  if (count == 1 && !list.prefer_standby) return std::nullopt;
  for (std::size_t i = 0; i < count; ++i) {
    Server s;
    if (!hosts.empty()) s.host = hosts[i];
    if (!addrs.empty()) s.hostaddr = addrs[i];
    if (!ports.empty()) s.port = ports[i].empty() ? default_port : ports[i];
    list.servers.push_back(std::move(s));
  }
  return list;
}

}  // namespace db::postgres
