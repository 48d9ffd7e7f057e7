#include "json/number_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

namespace json {

std::string_view integer_text(std::int64_t n, char (&buf)[integer_text_size]) noexcept {
  const char* end = std::to_chars(buf, buf + integer_text_size, n).ptr;
  return std::string_view(buf, static_cast<std::size_t>(end - buf));
}

std::string_view integer_text(std::uint64_t n, char (&buf)[integer_text_size]) noexcept {
  const char* end = std::to_chars(buf, buf + integer_text_size, n).ptr;
  return std::string_view(buf, static_cast<std::size_t>(end - buf));
}

namespace {

// The text of `d` when it has one to three decimals (prices, measures,
// quarters) and stays below 2^50 scaled by them, written from the scaled
// integer; null otherwise. It is the text to_chars gives, at a fraction of
// the cost of its general search: no decimal with fewer digits reads back to
// `d` (each was tried, and at this size rounding the scaled value finds the
// one there is), and with at most three decimals the plain form is never
// longer than the exponent form.
char* few_decimals(double d, char* buf) noexcept {
  constexpr double limit = 1125899906842624.0;  // 2^50
  constexpr double scales[] = {1.0, 10.0, 100.0, 1000.0};
  const double a = std::fabs(d);
  for (std::size_t k = 0; k < std::size(scales); ++k) {
    const double scaled = a * scales[k];
    if (!(scaled < limit)) return nullptr;
    const double m = std::nearbyint(scaled);
    if (m / scales[k] != a) continue;
    if (k == 0) return nullptr;  // a whole number: to_chars picks 100.0 or 1e6
    char digits[24];
    char* const digits_end =
        std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(m)).ptr;
    const auto n = static_cast<std::size_t>(digits_end - digits);
    char* out = buf;
    if (std::signbit(d)) *out++ = '-';
    if (n <= k) {
      *out++ = '0';
      *out++ = '.';
      for (std::size_t z = n; z < k; ++z) *out++ = '0';
      return std::copy(digits, digits_end, out);
    }
    out = std::copy(digits, digits_end - k, out);
    *out++ = '.';
    return std::copy(digits_end - k, digits_end, out);
  }
  return nullptr;
}

}  // namespace

std::string_view double_text(double d, char (&buf)[double_text_size]) noexcept {
  if (char* end = few_decimals(d, buf); end != nullptr)
    return std::string_view(buf, static_cast<std::size_t>(end - buf));
  char* end = std::to_chars(buf, buf + double_text_size, d).ptr;
  char* e = std::find(buf, end, 'e');
  if (e != end) {
    // to_chars writes 1e+20 and 1e-07; JSON readers and people prefer 1e20, 1e-7.
    const char* from = e + 1;
    char* to = e + 1;
    if (from != end && (*from == '+' || *from == '-')) {
      if (*from == '-') *to++ = '-';
      ++from;
    }
    while (end - from > 1 && *from == '0') ++from;
    while (from != end) *to++ = *from++;
    end = to;
  } else if (std::find(buf, end, '.') == end) {
    *end++ = '.';
    *end++ = '0';
  }
  return std::string_view(buf, static_cast<std::size_t>(end - buf));
}

std::string plain_decimal(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  const std::size_t e = text.find_first_of("eE");
  long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
    text = text.substr(0, e);
  }
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  std::string all(whole);
  all.append(fraction);
  // Where the point falls in `all`, and how many decimals are kept.
  const long at = static_cast<long>(whole.size()) + exponent;
  const long scale = std::max(0L, static_cast<long>(fraction.size()) - exponent);

  // The integer part, without leading zeros, and the decimals.
  std::string head = "0";
  if (at > 0) {
    const auto cut = static_cast<std::size_t>(std::min<long>(at, static_cast<long>(all.size())));
    head.assign(all, 0, cut);
    head.append(static_cast<std::size_t>(at) - cut, '0');
    const std::size_t first = std::min(head.find_first_not_of('0'), head.size() - 1);
    head.erase(0, first);
  }
  std::string tail;
  if (at < 0) tail.assign(static_cast<std::size_t>(-at), '0');
  if (at < static_cast<long>(all.size()))
    tail.append(all, static_cast<std::size_t>(std::max(0L, at)));
  tail.resize(static_cast<std::size_t>(scale), '0');

  const bool zero = head == "0" && tail.find_first_not_of('0') == std::string::npos;
  std::string out;
  out.reserve(head.size() + tail.size() + 2);
  if (negative && !zero) out.push_back('-');
  out += head;
  if (!tail.empty()) {
    out.push_back('.');
    out += tail;
  }
  return out;
}

}  // namespace json
