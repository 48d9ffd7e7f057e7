#pragma once

// Reading a postgres: URL (or key=value conninfo) before and while
// connecting: the check at start-up, and the servers of a URL that names
// several.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace db::postgres {

// Reads the URL (or key=value conninfo) as libpq will. One it cannot read
// fails with "invalid database URL {url}: {what is wrong}", the URL
// written with its secrets masked (db::redact_url) and nothing of them in
// the rest: a password or user name that is not percent-encoded correctly is
// named as such, and libpq's own message, which may quote a piece of the
// text, is passed through db::redact_message.
Result<void> check_url(std::string_view url);

// One server of a URL that names several, as libpq pairs its lists: the
// i-th host, the i-th hostaddr and the i-th port (or the only port). An
// empty field is one the URL leaves to libpq's defaults.
struct Server {
  std::string host;
  std::string hostaddr;
  std::string port;
};

// How to reach a URL's servers one at a time, as libpq would try them in one
// connection, so that each attempt can be given its own connect_timeout.
struct ServerList {
  // Every option the URL sets, decoded, other than host, hostaddr and port
  // (and target_session_attrs when it is prefer-standby).
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<Server> servers;
  // target_session_attrs=prefer-standby: every server is tried as a standby
  // first (target_session_attrs=standby), then, when none is one, every
  // server again as any.
  bool prefer_standby = false;
};

// The servers of `url` one by one; nullopt when one libpq connection with the
// URL as written does all the URL asks for (one server, and no
// prefer-standby: the hosts and its target_session_attrs, from the URL or
// else from PGTARGETSESSIONATTRS). Lists that do not pair fail with libpq's
// own messages ("could not match 3 port numbers to 2 hosts").
Result<std::optional<ServerList>> server_list(std::string_view url);

}  // namespace db::postgres
