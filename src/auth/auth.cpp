#include "auth/auth.hpp"

#include <sodium.h>

#include <array>
#include <cstdlib>

#include "text/utf8.hpp"

namespace auth {
namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

void ensure_sodium() {
  // safe to call repeatedly and from several threads
  if (::sodium_init() < 0) std::abort();  // no secure random source: cannot continue
}

// Equal lengths: every byte compared, no early exit. Different lengths are
// unequal without comparing bytes.
bool same_bytes(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return ::sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool visible_ascii(std::string_view s) noexcept {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace

std::string random_alphanumeric(std::size_t length) {
  ensure_sodium();
  std::string out(length, '\0');
  for (auto& c : out)
    c = alphabet[::randombytes_uniform(static_cast<std::uint32_t>(alphabet.size()))];
  return out;
}

Credentials Credentials::make(std::optional<std::string> username,
                              std::optional<std::string> password) {
  Credentials c;
  c.username = username ? std::move(*username) : "mcp_" + random_alphanumeric(10);
  c.password_generated = !password.has_value();
  c.password = password ? std::move(*password) : random_alphanumeric(32);
  return c;
}

bool require_basic_auth(const Credentials& expected,
                        std::optional<std::string_view> authorization) noexcept {
  if (!authorization) return false;
  const std::string_view value = *authorization;
  if (!visible_ascii(value)) return false;
  if (!value.starts_with("Basic ")) return false;
  const std::string_view encoded = value.substr(6);

  // decoded text is at most 3/4 of the encoded length; headers are bounded
  // by the HTTP layer, so a small stack buffer covers the common case
  std::array<unsigned char, 512> small;
  std::string large;
  unsigned char* bin = small.data();
  const std::size_t capacity = encoded.size() / 4 * 3 + 3;
  if (capacity > small.size()) {
    try {
      large.resize(capacity);
    } catch (...) {
      return false;
    }
    bin = reinterpret_cast<unsigned char*>(large.data());
  }
  std::size_t bin_len = 0;
  const char* end = nullptr;
  if (::sodium_base642bin(bin, capacity, encoded.data(), encoded.size(), nullptr, &bin_len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  // sodium_base642bin itself refuses missing or extra padding and non-zero
  // bits after the last byte, so what decodes entirely is the canonical
  // encoding of its bytes.
  if (end != encoded.data() + encoded.size()) return false;

  const std::string_view decoded(reinterpret_cast<const char*>(bin), bin_len);
  if (!text::is_utf8(decoded)) return false;
  const std::size_t colon = decoded.find(':');
  if (colon == std::string_view::npos) return false;
  const bool user_ok = same_bytes(decoded.substr(0, colon), expected.username);
  const bool password_ok = same_bytes(decoded.substr(colon + 1), expected.password);
  ::sodium_memzero(bin, bin_len);
  return user_ok & password_ok;
}

}  // namespace auth
