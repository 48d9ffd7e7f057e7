#include "db/native.hpp"

#include <algorithm>
#include <charconv>

#include "json/number_text.hpp"
#include "text/utf8.hpp"

namespace db::detail {

bool special_float(std::string_view text) noexcept {
  return text == "NaN" || text == "Infinity" || text == "-Infinity";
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
        return out.number(json::plain_decimal(text));
      }
      return out.number(text);
    case Read::Boolean: return out.boolean(text == "t");
    case Read::Text:
      if (text::is_utf8(text)) return out.string(text);
      return out.null();
  }
}

}  // namespace db
