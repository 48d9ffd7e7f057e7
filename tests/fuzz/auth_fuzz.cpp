// The Basic-auth check against a reference written here from the rules it
// promises: visible ASCII and tabs, "Basic ", canonical padded Base64 of UTF-8
// "user:password" split at the first colon, both parts equal. Also: the
// header made from the account itself passes, and changing any one byte of it
// fails.
//
// Input: user "\n" password "\n" header (the rest, used as is).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth.hpp"
#include "check.hpp"
#include "text/utf8.hpp"

namespace {

constexpr std::string_view b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t n = static_cast<unsigned char>(in[i]) << 16 |
                            static_cast<unsigned char>(in[i + 1]) << 8 |
                            static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(b64[(n >> s) & 63]);
  }
  if (in.size() - i == 1) {
    const std::uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    out += b64[(n >> 18) & 63];
    out += b64[(n >> 12) & 63];
    out += "==";
  } else if (in.size() - i == 2) {
    const std::uint32_t n =
        static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8;
    out += b64[(n >> 18) & 63];
    out += b64[(n >> 12) & 63];
    out += b64[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Strict decoding: whole quads, "=" only as the last one or two characters,
// unused bits zero (so the text is the one canonical encoding).
std::optional<std::string> decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int pad = 0;
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = in[i + k];
      if (c == '=') {
        if (!last || k < 2) return std::nullopt;
        ++pad;
        n <<= 6;
        continue;
      }
      if (pad) return std::nullopt;  // data after padding
      const auto at = b64.find(c);
      if (at == std::string_view::npos) return std::nullopt;
      n = n << 6 | static_cast<std::uint32_t>(at);
    }
    if (pad == 2 && (n & 0xFFFF) != 0) return std::nullopt;
    if (pad == 1 && (n & 0xFF) != 0) return std::nullopt;
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>(n >> 8 & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

// Decodes code points and checks their ranges: no overlong form, no
// surrogate, nothing above U+10FFFF.
bool utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (b < 0x80) {
      len = 1;
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else
      return false;
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool reference(const auth::Credentials& c, std::string_view header) {
  for (char ch : header) {
    const auto u = static_cast<unsigned char>(ch);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  if (!header.starts_with("Basic ")) return false;
  const auto text = decode(header.substr(6));
  if (!text || !utf8(*text)) return false;
  const auto colon = text->find(':');
  if (colon == std::string::npos) return false;
  return text->substr(0, colon) == c.username && text->substr(colon + 1) == c.password;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto first = in.find('\n');
  if (first == std::string_view::npos) return 0;
  const auto second = in.find('\n', first + 1);
  if (second == std::string_view::npos) return 0;
  auth::Credentials account;
  account.username = std::string(in.substr(0, first));
  account.password = std::string(in.substr(first + 1, second - first - 1));
  const std::string_view header = in.substr(second + 1);

  fuzz::check(!auth::require_basic_auth(account, std::nullopt), "no header passed");

  const bool got = auth::require_basic_auth(account, header);
  if (got != reference(account, header))
    fuzz::broken(got ? "accepted a header the rules refuse" : "refused a header the rules accept",
                 text::debug_quote(header));

  // utf8 checks agree
  fuzz::check(text::is_utf8(header) == utf8(header), "is_utf8 disagrees with decoding",
              text::debug_quote(header));
  const std::string quoted = text::debug_quote(header);
  fuzz::check(text::is_utf8(quoted), "debug_quote wrote invalid UTF-8", quoted);

  // the account's own header
  const std::string joined = account.username + ":" + account.password;
  const std::string good = "Basic " + encode(joined);
  const bool should = account.username.find(':') == std::string::npos && utf8(joined);
  fuzz::check(auth::require_basic_auth(account, good) == should, "the account's own header", good);
  if (should) {
    // every one-byte change of it fails
    const std::size_t at = header.size() % good.size();
    const char replacement = header.empty() ? 'A' : header.back();
    if (good[at] != replacement) {
      std::string changed = good;
      changed[at] = replacement;
      fuzz::check(!auth::require_basic_auth(account, changed), "a changed header passed", changed);
    }
    fuzz::check(!auth::require_basic_auth(account, good + "="), "padding appended passed");
    fuzz::check(!auth::require_basic_auth(account, good.substr(0, good.size() - 1)),
                "truncated header passed");
  }
  return 0;
}
