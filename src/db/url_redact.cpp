#include "db/url_redact.hpp"

#include <algorithm>

#include "text/ascii.hpp"

namespace db {

namespace {

constexpr std::string_view mask = "***";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  const char l = text::ascii_lower(c);
  return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
}

// Where the text after "scheme:" (and "//") begins; npos without a scheme.
std::size_t after_scheme(std::string_view url) {
  if (url.empty() || !is_alpha(url.front())) return std::string_view::npos;
  std::size_t i = 1;
  while (i < url.size() &&
         (is_alpha(url[i]) || is_digit(url[i]) || url[i] == '+' || url[i] == '-' || url[i] == '.'))
    ++i;
  if (i >= url.size() || url[i] != ':') return std::string_view::npos;
  ++i;
  if (url.substr(i).starts_with("//")) i += 2;
  return i;
}

bool secret_option(std::string_view key) {
  return text::icontains(key, "password") || text::icontains(key, "passwd") ||
         text::iequals(key, "pwd");
}

// Where a key may start: the beginning, or after a separator of URL query
// options or of key=value words.
bool key_boundary(std::string_view s, std::size_t i) {
  if (i == 0) return true;
  const char c = s[i - 1];
  return c == '?' || c == '&' || c == ';' || is_blank(c);
}

// The value of each password option: `key=value` up to "&" or a blank, or a
// quoted `key='value'` (with \' inside) up to its closing quote.
void option_secrets(std::string_view url, std::vector<UrlSecret>& out) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (!key_boundary(url, i)) continue;
    std::size_t k = i;
    while (k < url.size() && url[k] != '=' && url[k] != '&' && url[k] != '?' && url[k] != ';' &&
           url[k] != '#' && !is_blank(url[k]))
      ++k;
    const std::string_view key = url.substr(i, k - i);
    std::size_t v = k;
    while (v < url.size() && is_blank(url[v])) ++v;
    if (key.empty() || v >= url.size() || url[v] != '=' || !secret_option(key)) continue;
    ++v;
    while (v < url.size() && is_blank(url[v])) ++v;
    std::size_t end = v;
    if (end < url.size() && url[end] == '\'') {
      ++end;
      while (end < url.size() && url[end] != '\'') end += url[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, url.size());
    } else {
      while (end < url.size() && url[end] != '&' && !is_blank(url[end])) ++end;
    }
    if (end > v) out.push_back(UrlSecret{v, end, false, key});
    i = end > i ? end - 1 : i;
  }
}

// Decodes every valid %XX; anything else stays as written.
std::string percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// The bytes [begin, end) of `url`, each part that lies inside a secret
// written as "***".
std::string redact_range(std::string_view url, const std::vector<UrlSecret>& secrets,
                         std::size_t begin, std::size_t end) {
  std::string out;
  std::size_t at = begin;
  for (const UrlSecret& s : secrets) {
    if (s.end <= at || s.begin >= end) continue;
    const std::size_t from = std::max(s.begin, at);
    out.append(url.substr(at, from - at));
    out.append(mask);
    at = std::min(s.end, end);
  }
  if (at < end) out.append(url.substr(at, end - at));
  return out;
}

bool overlaps_secret(const std::vector<UrlSecret>& secrets, std::size_t begin, std::size_t end) {
  return std::any_of(secrets.begin(), secrets.end(),
                     [&](const UrlSecret& s) { return s.begin < end && begin < s.end; });
}

// A quoted token of a message, made safe: redacted where it repeats a part
// of the URL that holds a secret, "***" where it holds a secret otherwise.
std::string safe_token(std::string_view token, std::string_view url,
                       const std::vector<UrlSecret>& secrets,
                       const std::vector<std::string>& plain_secrets) {
  for (std::size_t at = url.find(token); at != std::string_view::npos;
       at = url.find(token, at + 1)) {
    if (overlaps_secret(secrets, at, at + token.size()))
      return redact_range(url, secrets, at, at + token.size());
  }
  for (const std::string& secret : plain_secrets) {
    if (token.find(secret) != std::string_view::npos) return std::string(mask);
    if (token.size() >= 3 && secret.find(token) != std::string::npos) return std::string(mask);
  }
  return std::string(token);
}

// Each token between two `quote` characters, made safe.
std::string redact_quoted(std::string_view message, char quote, std::string_view url,
                          const std::vector<UrlSecret>& secrets,
                          const std::vector<std::string>& plain_secrets) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t open = message.find(quote, at);
    if (open == std::string_view::npos) break;
    const std::size_t close = message.find(quote, open + 1);
    if (close == std::string_view::npos) break;
    out.append(message.substr(at, open + 1 - at));
    const std::string_view token = message.substr(open + 1, close - open - 1);
    out.append(token.empty() ? std::string() : safe_token(token, url, secrets, plain_secrets));
    out.push_back(quote);
    at = close + 1;
  }
  out.append(message.substr(at));
  return out;
}

}  // namespace

std::vector<UrlSecret> url_secrets(std::string_view url) {
  std::vector<UrlSecret> out;
  if (const std::size_t start = after_scheme(url); start != std::string_view::npos) {
    const std::size_t at = url.rfind('@');
    const std::size_t colon = url.find(':', start);
    if (at != std::string_view::npos && at > start && colon < at && colon + 1 < at)
      out.push_back(UrlSecret{colon + 1, at, true, "password"});
  }
  option_secrets(url, out);
  std::sort(out.begin(), out.end(),
            [](const UrlSecret& a, const UrlSecret& b) { return a.begin < b.begin; });
  // Overlapping secrets (an option inside a loosely written password) are
  // covered as one.
  std::vector<UrlSecret> merged;
  for (const UrlSecret& s : out) {
    if (!merged.empty() && s.begin < merged.back().end) {
      merged.back().end = std::max(merged.back().end, s.end);
    } else {
      merged.push_back(s);
    }
  }
  return merged;
}

std::string redact_url(std::string_view url) {
  return redact_range(url, url_secrets(url), 0, url.size());
}

std::string redact_message(std::string_view message, std::string_view url) {
  const std::vector<UrlSecret> secrets = url_secrets(url);
  if (secrets.empty()) return std::string(message);
  std::vector<std::string> plain;  // each secret as written and decoded
  for (const UrlSecret& s : secrets) {
    const std::string_view raw = url.substr(s.begin, s.end - s.begin);
    plain.emplace_back(raw);
    if (std::string decoded = percent_decoded(raw); decoded != raw) plain.push_back(decoded);
  }

  std::string out(message);
  if (!url.empty()) replace_all(out, url, redact_url(url));
  out = redact_quoted(out, '"', url, secrets, plain);
  out = redact_quoted(out, '\'', url, secrets, plain);
  for (const std::string& secret : plain) {
    if (secret.size() >= 4) replace_all(out, secret, mask);
  }
  return out;
}

}  // namespace db
