#pragma once

// Keeping the secrets of a database URL out of error messages and logs.
//
// A URL that does not parse is the one most likely to be written loosely, so
// the secrets are found the cautious way, without parsing: the password of
// the user-info runs from the first ":" after the scheme (and "//") to the
// last "@" of the whole text, so a password holding an unencoded "@", "/",
// "?" or "#" is still covered; and the value of every option whose name
// holds "password" or "passwd" (or is "pwd"), as `?password=...` in a URL or
// `password=...` / `password='...'` in a key=value string, to the next "&"
// or blank. Where a URL has an "@" past its host (a path or option holding
// one), more than the password is covered: the text may show less, never a
// secret.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace db {

// One secret of a URL: the bytes [begin, end) of the URL text, and what it
// is: the password of the user-info, or the value of the option `name` (as
// written).
struct UrlSecret {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool user_info = false;
  std::string_view name;
};

// The secrets of `url`, in order of position; empty ones left out.
std::vector<UrlSecret> url_secrets(std::string_view url);

// `url` with each secret replaced by "***":
//   postgres://app:s3cret@db/shop?sslmode=require -> postgres://app:***@db/shop?sslmode=require
std::string redact_url(std::string_view url);

// A client library's `message` about `url`, made safe to show: the URL
// itself, where the message repeats it, is written redacted; a quoted token
// ("...") that holds any part of a secret becomes "***"; and a secret of four
// bytes or more (as written, or percent-decoded) is taken out wherever else
// it stands.
std::string redact_message(std::string_view message, std::string_view url);

}  // namespace db
