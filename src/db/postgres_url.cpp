#include "db/postgres_url.hpp"

#include <libpq-fe.h>

#include <string>

namespace db::postgres {

Result<void> check_url(std::string_view url) {
  const std::string text(url);
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &message);
  if (options == nullptr) {
    std::string why = "out of memory while reading the database URL";
    if (message) {
      why = message;
      // libpq ends its messages with a line feed; errors here are one line.
      while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' ')) {
        why.pop_back();
      }
    }
    PQfreemem(message);
    return fail(std::move(why));
  }
  PQconninfoFree(options);
  return {};
}

}  // namespace db::postgres
