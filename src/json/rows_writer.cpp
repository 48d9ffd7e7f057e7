#include "json/rows_writer.hpp"

#include <algorithm>

namespace json {

namespace {

// Beyond this a guess from the first row is not trusted with one
// allocation; the texts grow as they are written instead.
constexpr std::size_t max_reserved = std::size_t{1} << 22;

// `text` (JSON) as it reads between the quotes of a JSON string: only quotes
// and backslashes change, as JSON text holds no raw control characters.
void append_escaped(std::string& out, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"' && text[i] != '\\') continue;
    out.append(text.data() + run, i - run);
    out.push_back('\\');
    run = i;
  }
  out.append(text.data() + run, text.size() - run);
}

// Rows sit two levels deep in the answer, their members three.
constexpr std::string_view row_break = "\\n    ";
constexpr std::string_view row_end = "\\n    }";
constexpr std::string_view member_break = "\\n      ";
constexpr std::size_t member_depth = 3;

}  // namespace

RowsWriter::Key RowsWriter::key(std::string_view name) {
  Key k;
  write_quoted(k.compact, name);
  k.pretty.append(member_break);
  append_escaped(k.pretty, k.compact);
  k.pretty += ": ";
  k.compact += ':';
  return k;
}

void RowsWriter::begin_row() {
  if (count_ != 0) {
    compact_ += ',';
    pretty_ += ',';
  }
  compact_ += '{';
  pretty_.append(row_break);
  pretty_ += '{';
  first_member_ = true;
}

void RowsWriter::member(const Key& key) {
  if (!first_member_) {
    compact_ += ',';
    pretty_ += ',';
  }
  first_member_ = false;
  compact_ += key.compact;
  pretty_ += key.pretty;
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

void RowsWriter::string(std::string_view utf8) {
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
constexpr std::string_view compact_tail = "]}";
constexpr std::string_view pretty_head = "{\\n  \\\"count\\\": ";
constexpr std::string_view pretty_middle = ",\\n  \\\"rows\\\": [";
constexpr std::string_view pretty_rows_end = "\\n  ";
constexpr std::string_view pretty_tail = "]\\n}";

std::size_t digits(std::uint64_t n) noexcept {
  std::size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

}  // namespace

void RowsWriter::write_compact(std::string& out) const {
  out += compact_head;
  write(out, Value(count_));
  out += compact_middle;
  out += compact_;
  out += compact_tail;
}

std::size_t RowsWriter::compact_size() const noexcept {
  return compact_head.size() + digits(count_) + compact_middle.size() + compact_.size() +
         compact_tail.size();
}

void RowsWriter::write_pretty_escaped(std::string& out) const {
  out += pretty_head;
  write(out, Value(count_));
  out += pretty_middle;
  out += pretty_;
  if (count_ != 0) out += pretty_rows_end;
  out += pretty_tail;
}

std::size_t RowsWriter::pretty_escaped_size() const noexcept {
  return pretty_head.size() + digits(count_) + pretty_middle.size() + pretty_.size() +
         (count_ != 0 ? pretty_rows_end.size() : 0) + pretty_tail.size();
}

}  // namespace json
