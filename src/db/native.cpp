#include "db/native.hpp"

#include <algorithm>
#include <charconv>

#include "text/utf8.hpp"

namespace db::detail {

bool special_float(std::string_view text) noexcept {
  return text == "NaN" || text == "Infinity" || text == "-Infinity";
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

}  // namespace db::detail

namespace db {

namespace {

void put_document(std::string_view text, RowSink& out, std::size_t max_depth) {
  if (!out.document(text, max_depth)) out.null();
}

}  // namespace

void put_value(Read read, std::string_view text, RowSink& out, std::size_t max_depth) {
  switch (read) {
    case Read::Json: return put_document(text, out, json::ParseOptions().max_depth);
    case Read::Document: return put_document(text, out, max_depth);
    case Read::Integer: return out.number(text);
    case Read::Decimal:
      if (detail::special_float(text)) return out.string(text);
      return out.number(text);
    case Read::Float:
      if (detail::special_float(text)) return out.string(text);
      if (text.find_first_of("eE") != std::string_view::npos || text == "-0") {
        return out.number(detail::plain_decimal(text));
      }
      return out.number(text);
    case Read::Boolean: return out.boolean(text == "t");
    case Read::Text:
      if (text::is_utf8(text)) return out.string(text);
      return out.null();
  }
}

}  // namespace db
