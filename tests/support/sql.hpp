#pragma once

// SQL text that black-box tests send through the databases' own clients.

#include <string>
#include <string_view>

namespace support {

// `ident` between `quote` characters, an inner quote doubled: '"' for SQLite
// and PostgreSQL, '`' for MySQL.
inline std::string quote_ident(std::string_view ident, char quote) {
  std::string out(1, quote);
  for (char c : ident) {
    if (c == quote) out.push_back(quote);
    out.push_back(c);
  }
  out.push_back(quote);
  return out;
}

}  // namespace support
