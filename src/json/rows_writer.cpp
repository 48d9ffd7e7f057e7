#include "json/rows_writer.hpp"

#include <algorithm>
#include <cmath>

#include "json/escape.hpp"
#include "json/number_text.hpp"
#include "text/utf8.hpp"

namespace json {

namespace {

// Beyond this a guess from the first row is not trusted with one
// allocation; the texts grow as they are written instead. Pages reserved and
// never written cost no memory; growing by doubling copies what was written.
constexpr std::size_t max_reserved = std::size_t{24} << 20;
// Bytes of compact text reserved when the first row begins.
constexpr std::size_t first_row_room = 256;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads a JSON document that is in the writer's own form but for whitespace
// between its tokens, writing its compact text and its indented form escaped
// for a JSON string as it goes; stops at the first byte that is out of that
// form (which may still be JSON, for the parser to read).
class CompactForm {
 public:
  CompactForm(std::string_view text, std::string& compact, std::string& pretty,
              std::size_t max_nesting)
      : p_(text.data()),
        end_(text.data() + text.size()),
        compact_(compact),
        pretty_(pretty),
        max_nesting_(std::min(max_nesting, max_depth)) {}

  // The whole text is one value, written at `depth`.
  bool document(std::size_t depth) {
    if (!value(depth, 0)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  // Deeper documents are left to the parser, which sets its own limit.
  static constexpr std::size_t max_depth = 32;
  // Longer numbers too: the parser decides about their range.
  static constexpr std::size_t max_number = 32;

  void skip_space() {
    while (p_ != end_ && is_space(*p_)) ++p_;
  }
  // Whether the next token begins with `c`.
  bool at(char c) {
    skip_space();
    return p_ != end_ && *p_ == c;
  }

  void both(std::string_view s) {
    compact_ += s;
    pretty_ += s;
  }

  bool value(std::size_t depth, std::size_t nesting) {
    skip_space();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(depth, nesting + 1);
      case '[': return array(depth, nesting + 1);
      case '"': {
        std::string_view s;
        if (!string(s)) return false;
        quoted(s);
        return true;
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool object(std::size_t depth, std::size_t nesting) {
    if (nesting > max_nesting_) return false;
    ++p_;
    if (at('}')) {
      ++p_;
      both("{}");
      return true;
    }
    both("{");
    std::string_view last;
    for (bool first = true;; first = false) {
      escaped_line_break(pretty_, depth + 1);
      std::string_view key;
      if (!at('"') || !string(key) || (!first && !(last < key)) || !at(':')) return false;
      ++p_;
      last = key;
      quoted(key);
      compact_ += ':';
      pretty_ += ": ";
      if (!value(depth + 1, nesting)) return false;
      if (at(',')) {
        ++p_;
        both(",");
        continue;
      }
      if (!at('}')) return false;
      ++p_;
      escaped_line_break(pretty_, depth);
      both("}");
      return true;
    }
  }

  bool array(std::size_t depth, std::size_t nesting) {
    if (nesting > max_nesting_) return false;
    ++p_;
    if (at(']')) {
      ++p_;
      both("[]");
      return true;
    }
    both("[");
    for (;;) {
      escaped_line_break(pretty_, depth + 1);
      if (!value(depth + 1, nesting)) return false;
      if (at(',')) {
        ++p_;
        both(",");
        continue;
      }
      if (!at(']')) return false;
      ++p_;
      escaped_line_break(pretty_, depth);
      both("]");
      return true;
    }
  }

  // A string of valid UTF-8 that needs no escape: its bytes are its text.
  bool string(std::string_view& s) {
    const char* begin = ++p_;
    const char* close = begin;
    while (close != end_ && *close != '"') ++close;
    if (close == end_) return false;
    s = std::string_view(begin, static_cast<std::size_t>(close - begin));
    if (!plain_string(s) || !text::is_utf8(s)) return false;
    p_ = close + 1;
    return true;
  }

  void quoted(std::string_view s) {
    compact_ += '"';
    compact_ += s;
    compact_ += '"';
    pretty_ += "\\\"";
    pretty_ += s;
    pretty_ += "\\\"";
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    both(word);
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?
  bool number() {
    const char* begin = p_;
    const auto digit = [&] { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; };
    const auto here = [&](char c) { return p_ != end_ && *p_ == c; };
    if (here('-')) ++p_;
    if (here('0')) {
      ++p_;
    } else if (digit()) {
      while (digit()) ++p_;
    } else {
      return false;
    }
    if (here('.')) {
      ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    if (here('e') || here('E')) return false;
    const auto size = static_cast<std::size_t>(p_ - begin);
    if (size > max_number) return false;
    both(std::string_view(begin, size));
    return true;
  }

  const char* p_;
  const char* end_;
  std::string& compact_;
  std::string& pretty_;
  std::size_t max_nesting_;
};

}  // namespace

RowsWriter::Key RowsWriter::key(std::string_view name) const {
  Key k;
  k.compact += ',';
  write_quoted(k.compact, name);
  k.pretty += ',';
  escaped_line_break(k.pretty, depth_ + 1);
  append_escaped(k.pretty, std::string_view(k.compact).substr(1));
  k.pretty += ": ";
  k.compact += ':';
  return k;
}

void RowsWriter::begin_row() {
  if (count_ != 0) {
    compact_ += ',';
    pretty_ += ',';
  } else {
    // room for a small first row at once, instead of growing to it by doubling
    compact_.reserve(first_row_room);
    pretty_.reserve(2 * first_row_room);
  }
  compact_ += '{';
  escaped_line_break(pretty_, depth_);
  pretty_ += '{';
  first_member_ = true;
}

void RowsWriter::member(const Key& key) {
  // the first member of a row goes without the comma
  const std::size_t from = first_member_ ? 1 : 0;
  first_member_ = false;
  compact_.append(key.compact, from);
  pretty_.append(key.pretty, from);
}

void RowsWriter::null() {
  compact_ += "null";
  pretty_ += "null";
}

void RowsWriter::boolean(bool b) {
  const std::string_view text = b ? "true" : "false";
  compact_ += text;
  pretty_ += text;
}

void RowsWriter::number(std::string_view text) {
  compact_ += text;
  pretty_ += text;
}

void RowsWriter::integer(std::int64_t n) {
  char buf[integer_text_size];
  number(integer_text(n, buf));
}

void RowsWriter::real(double d) {
  if (!std::isfinite(d)) {
    null();
    return;
  }
  char buf[double_text_size];
  number(double_text(d, buf));
}

void RowsWriter::string(std::string_view utf8) {
  if (plain_string(utf8)) {
    // the common case: the same bytes between quotes in both texts
    compact_ += '"';
    compact_ += utf8;
    compact_ += '"';
    pretty_ += "\\\"";
    pretty_ += utf8;
    pretty_ += "\\\"";
    return;
  }
  const std::size_t from = compact_.size();
  write_quoted(compact_, utf8);
  mirror(from);
}

void RowsWriter::value(const Value& v) { put_value(v, depth_ + 1); }

bool RowsWriter::document(std::string_view text, std::size_t max_depth) {
  return put_document(text, max_depth, depth_ + 1);
}

bool RowsWriter::element_document(std::string_view text, std::size_t max_depth) {
  const std::size_t compact_from = compact_.size();
  const std::size_t pretty_from = pretty_.size();
  if (count_ != 0) {
    compact_ += ',';
    pretty_ += ',';
  }
  escaped_line_break(pretty_, depth_);
  if (!put_document(text, max_depth, depth_)) {
    compact_.resize(compact_from);
    pretty_.resize(pretty_from);
    return false;
  }
  ++count_;
  return true;
}

void RowsWriter::clear() noexcept {
  compact_.clear();
  pretty_.clear();
  count_ = 0;
  first_member_ = true;
}

void RowsWriter::put_value(const Value& v, std::size_t depth) {
  const Array* a = v.if_array();
  const Object* o = v.if_object();
  if ((a != nullptr && !a->empty()) || (o != nullptr && !o->empty())) {
    write(compact_, v);
    write_pretty_escaped(pretty_, v, depth);
    return;
  }
  const std::size_t from = compact_.size();
  write(compact_, v);
  mirror(from);
}

bool RowsWriter::put_document(std::string_view text, std::size_t max_depth, std::size_t depth) {
  const std::size_t compact_from = compact_.size();
  const std::size_t pretty_from = pretty_.size();
  if (CompactForm(text, compact_, pretty_, max_depth).document(depth)) return true;
  compact_.resize(compact_from);
  pretty_.resize(pretty_from);
  ParseOptions options;
  options.max_depth = max_depth;
  auto parsed = parse(text, options);
  if (!parsed) return false;
  put_value(*parsed, depth);
  return true;
}

void RowsWriter::end_row() {
  compact_ += '}';
  if (first_member_) {
    pretty_ += '}';
  } else {
    escaped_line_break(pretty_, depth_);
    pretty_ += '}';
  }
  ++count_;
}

void RowsWriter::mirror(std::size_t from) {
  append_escaped(pretty_, std::string_view(compact_).substr(from));
}

void RowsWriter::reserve_like_first(std::size_t rows) {
  if (count_ == 0 || rows <= count_) return;
  const auto grow = [&](std::string& text) {
    const std::size_t each = text.size() / count_;
    if (each == 0 || each > max_reserved / rows) return;
    text.reserve(std::min(max_reserved, each * rows + 16));
  };
  grow(compact_);
  grow(pretty_);
}

void RowsWriter::close_pretty(std::string& out) const {
  if (count_ != 0) escaped_line_break(out, depth_ - 1);
  out += ']';
}

}  // namespace json
