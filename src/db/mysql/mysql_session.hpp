#pragma once

// What the MySQL/MariaDB backend's parts share: the client library's error
// codes read as this layer's errors, and opening and stopping sessions as a
// URL's options say (mysql_connect.cpp).

#include <mysql.h>

#include <chrono>
#include <memory>

#include "db/mysql/mysql_url.hpp"
#include "db/types.hpp"
#include "error.hpp"

namespace db::mysql {

// Whether an error code means the connection is gone; whether connecting
// failed because no server answered.
bool connection_lost(unsigned code);
bool unreachable(unsigned code);

// The error the client library or the server reported, of its kind; a lost
// connection as `outcome` has it for a statement that was sent.
Error database_error(unsigned code, const char* sqlstate, const char* message,
                     Outcome outcome = Outcome::Certain);

// Starts the client library once for the process.
void init_library();

struct SessionClose {
  void operator()(MYSQL* m) const noexcept { mysql_close(m); }
};
using Session = std::unique_ptr<MYSQL, SessionClose>;

// Opens a session as `o` says, giving up at `deadline`: TLS as its mode
// requires, and its init-command run.
Result<Session> open_session(const ConnectOptions& o,
                             std::chrono::steady_clock::time_point deadline);

// Stops the statement that session `id` of the server runs, from a session
// of its own opened with `o` and closed at once ("KILL QUERY"): the server
// ends that statement with "Query execution was interrupted".
void kill_query(const ConnectOptions& o, unsigned long id);

}  // namespace db::mysql
