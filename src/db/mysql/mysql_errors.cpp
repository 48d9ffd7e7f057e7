// The MySQL/MariaDB client library's error codes, read as this layer's
// errors.

#include <errmsg.h>
#include <mysqld_error.h>

#include <string>

#include "db/mysql/mysql_session.hpp"

namespace db::mysql {

namespace {

// What an error code says about the connection it came from.
enum class Lost {
  No,          // the connection is still usable (or was never made)
  BeforeSend,  // gone, and the statement never reached the server
  AfterSend,   // gone after the statement was sent: it may have run
};

struct ErrorClass {
  unsigned code;
  Lost lost;
  bool unreachable;  // connecting failed because no server answered
};

// The codes the backend tells apart. "Server has gone away" comes from a
// failed send, so the statement never arrived; after the other lost ones the
// server may have run (and in autocommit, committed) it before it went away.
constexpr ErrorClass error_classes[] = {
    {CR_SERVER_GONE_ERROR, Lost::BeforeSend, false},
    {CR_SERVER_LOST, Lost::AfterSend, true},
    {CR_SERVER_LOST_EXTENDED, Lost::AfterSend, false},
    {CR_SSL_CONNECTION_ERROR, Lost::AfterSend, false},
    {CR_STMT_CLOSED, Lost::AfterSend, false},
    {ER_CONNECTION_KILLED, Lost::AfterSend, false},
    {CR_COMMANDS_OUT_OF_SYNC, Lost::AfterSend, false},  // out of sync: state unknown
    {CR_CONNECTION_ERROR, Lost::No, true},
    {CR_CONN_HOST_ERROR, Lost::No, true},
};

ErrorClass class_of(unsigned code) {
  for (const ErrorClass& c : error_classes) {
    if (c.code == code) return c;
  }
  return ErrorClass{code, Lost::No, false};
}

// Errors from the client library itself (not sent by the server).
bool client_error(unsigned code) {
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) ||
         (code >= CER_MIN_ERROR && code <= CER_MAX_ERROR);
}

}  // namespace

Error database_error(unsigned code, const char* sqlstate, const char* message,
                     Outcome outcome) {
  std::string text = message ? message : "";
  const std::string state = sqlstate ? sqlstate : "";
  const bool client = client_error(code);
  if (client) {
    if (text.empty()) text = "lost connection to the database";
  } else if (state.empty()) {
    text = "error returned from database: " + std::to_string(code) + ": " + text;
  } else {
    text = "error returned from database: " + std::to_string(code) + " (" + state + "): " + text;
  }
  const Lost lost = class_of(code).lost;
  if (lost != Lost::No) return lost_connection(std::move(text), lost == Lost::AfterSend, outcome);
  return Error(client ? ErrorKind::Other : ErrorKind::Rejected, std::move(text));
}

bool connection_lost(unsigned code) { return class_of(code).lost != Lost::No; }
bool unreachable(unsigned code) { return class_of(code).unreachable; }

}  // namespace db::mysql
