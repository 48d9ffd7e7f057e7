#include "json/rows_writer.hpp"

#include <algorithm>
#include <cmath>

#include "json/double_text.hpp"
#include "json/escape.hpp"

namespace json {

namespace {

// Beyond this a guess from the first row is not trusted with one
// allocation; the texts grow as they are written instead. Pages reserved and
// never written cost no memory; growing by doubling copies what was written.
constexpr std::size_t max_reserved = std::size_t{24} << 20;
// Bytes of compact text reserved when the first row begins.
constexpr std::size_t first_row_room = 256;

// Rows sit two levels deep in the answer, their members three.
constexpr std::string_view row_break = "\\n    ";
constexpr std::string_view row_end = "\\n    }";
constexpr std::string_view member_break = "\\n      ";
constexpr std::size_t member_depth = 3;

// Reads a JSON document that is in the writer's own compact form, writing
// its indented form escaped for a JSON string as it goes; stops at the first
// byte that is out of that form (which may still be JSON, for the parser to
// read).
class CompactForm {
 public:
  CompactForm(std::string_view text, std::string& pretty)
      : p_(text.data()), end_(text.data() + text.size()), pretty_(pretty) {}

  // The whole text is one value, written at `depth`.
  bool document(std::size_t depth) { return value(depth) && p_ == end_; }

 private:
  // Deeper documents are left to the parser, which sets its own limit.
  static constexpr std::size_t max_depth = 32;
  // Longer numbers too: the parser decides about their range.
  static constexpr std::size_t max_number = 32;

  bool at(char c) const noexcept { return p_ != end_ && *p_ == c; }

  void line_break(std::size_t depth) { pretty_.append(breaks, 0, 2 + 2 * depth); }

  // An escaped line break and indentation enough for `max_depth`.
  static constexpr std::string_view breaks =
      "\\n"
      "                                                                  ";
  static_assert(breaks.size() >= 2 + 2 * max_depth);

  bool value(std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(depth);
      case '[': return array(depth);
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

  bool object(std::size_t depth) {
    if (depth >= max_depth) return false;
    ++p_;
    if (at('}')) {
      ++p_;
      pretty_ += "{}";
      return true;
    }
    pretty_ += '{';
    std::string_view last;
    for (bool first = true;; first = false) {
      line_break(depth + 1);
      std::string_view key;
      if (!string(key) || (!first && !(last < key)) || !at(':')) return false;
      ++p_;
      last = key;
      quoted(key);
      pretty_ += ": ";
      if (!value(depth + 1)) return false;
      if (at(',')) {
        ++p_;
        pretty_ += ',';
        continue;
      }
      if (!at('}')) return false;
      ++p_;
      line_break(depth);
      pretty_ += '}';
      return true;
    }
  }

  bool array(std::size_t depth) {
    if (depth >= max_depth) return false;
    ++p_;
    if (at(']')) {
      ++p_;
      pretty_ += "[]";
      return true;
    }
    pretty_ += '[';
    for (;;) {
      line_break(depth + 1);
      if (!value(depth + 1)) return false;
      if (at(',')) {
        ++p_;
        pretty_ += ',';
        continue;
      }
      if (!at(']')) return false;
      ++p_;
      line_break(depth);
      pretty_ += ']';
      return true;
    }
  }

  // A string without escapes or control characters: its bytes are its text.
  bool string(std::string_view& s) {
    if (!at('"')) return false;
    const char* begin = ++p_;
    while (p_ != end_ && *p_ != '"') {
      if (*p_ == '\\' || static_cast<unsigned char>(*p_) < 0x20) return false;
      ++p_;
    }
    if (p_ == end_) return false;
    s = std::string_view(begin, static_cast<std::size_t>(p_ - begin));
    ++p_;
    return true;
  }

  void quoted(std::string_view s) {
    pretty_ += "\\\"";
    pretty_ += s;
    pretty_ += "\\\"";
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    pretty_ += word;
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?
  bool number() {
    const char* begin = p_;
    const auto digit = [&] { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; };
    if (at('-')) ++p_;
    if (at('0')) {
      ++p_;
    } else if (digit()) {
      while (digit()) ++p_;
    } else {
      return false;
    }
    if (at('.')) {
      ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    if (at('e') || at('E')) return false;
    const auto size = static_cast<std::size_t>(p_ - begin);
    if (size > max_number) return false;
    pretty_.append(begin, size);
    return true;
  }

  const char* p_;
  const char* end_;
  std::string& pretty_;
};

}  // namespace

RowsWriter::Key RowsWriter::key(std::string_view name) {
  Key k;
  k.compact += ',';
  write_quoted(k.compact, name);
  k.pretty += ',';
  k.pretty.append(member_break);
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
  pretty_.append(row_break);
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
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  // digits from the magnitude as unsigned, so the smallest int64 needs no care
  std::uint64_t m = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  do {
    *--p = static_cast<char>('0' + m % 10);
    m /= 10;
  } while (m != 0);
  if (n < 0) *--p = '-';
  number(std::string_view(p, static_cast<std::size_t>(end - p)));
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

void RowsWriter::value(const Value& v) {
  const Array* a = v.if_array();
  const Object* o = v.if_object();
  if ((a != nullptr && !a->empty()) || (o != nullptr && !o->empty())) {
    write(compact_, v);
    write_pretty(pretty_, v, PrettySink::json_string, member_depth);
    return;
  }
  const std::size_t from = compact_.size();
  write(compact_, v);
  mirror(from);
}

bool RowsWriter::json_text(std::string_view text) {
  const std::size_t pretty_from = pretty_.size();
  if (!CompactForm(text, pretty_).document(member_depth)) {
    pretty_.resize(pretty_from);
    return false;
  }
  compact_ += text;
  return true;
}

void RowsWriter::end_row() {
  compact_ += '}';
  if (first_member_) {
    pretty_ += '}';
  } else {
    pretty_.append(row_end);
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

namespace {

// The text around the rows in each form.
constexpr std::string_view compact_head = "{\"count\":";
constexpr std::string_view compact_middle = ",\"rows\":[";
constexpr std::string_view pretty_head = "{\\n  \\\"count\\\": ";
constexpr std::string_view pretty_middle = ",\\n  \\\"rows\\\": [";
constexpr std::string_view pretty_rows_end = "\\n  ";
constexpr std::string_view pretty_tail = "]\\n}";

}  // namespace

void RowsWriter::open_compact(std::string& out) const {
  out += compact_head;
  write(out, Value(count_));
  out += compact_middle;
}

void RowsWriter::write_compact(std::string& out) const {
  open_compact(out);
  out += compact_;
  out += close_compact;
}

void RowsWriter::open_pretty_escaped(std::string& out) const {
  out += pretty_head;
  write(out, Value(count_));
  out += pretty_middle;
}

void RowsWriter::close_pretty_escaped(std::string& out) const {
  if (count_ != 0) out += pretty_rows_end;
  out += pretty_tail;
}

void RowsWriter::write_pretty_escaped(std::string& out) const {
  open_pretty_escaped(out);
  out += pretty_;
  close_pretty_escaped(out);
}

}  // namespace json
