#pragma once

// The rows of a select written as they are read, straight into both texts of
// the answer {"count":…,"rows":[…]}: the compact text and the indented text
// escaped for the inside of a JSON string (the "text" of the tool result).
// Nothing is built per row or per value: each value's text is appended to
// both forms together, in the same bytes `write` and `write_pretty` give
// for the tree of the same answer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace json {

class RowsWriter {
 public:
  // One member name in both forms, made once per statement and written for
  // every row.
  struct Key {
    std::string compact;  // "name":
    std::string pretty;   // line break, indentation, \"name\":
  };
  static Key key(std::string_view name);

  // A row is begin_row(), then per member in key order member(key) and one
  // value, then end_row().
  void begin_row();
  void member(const Key& key);
  void null();
  void boolean(bool b);
  // `text` is a JSON number as it is to be shown (exact digits).
  void number(std::string_view text);
  void integer(std::int64_t n);
  // `utf8` must be valid UTF-8.
  void string(std::string_view utf8);
  // Any value; arrays and objects are indented under their member.
  void value(const Value& v);
  void end_row();

  std::uint64_t count() const noexcept { return count_; }
  // Bytes held by both texts: what the answer costs beyond its envelope.
  std::size_t size() const noexcept { return compact_.size() + pretty_.size(); }

  // The answer's compact text, appended to `out`; compact_size() bytes.
  void write_compact(std::string& out) const;
  std::size_t compact_size() const noexcept;
  // The answer's indented text escaped for a JSON string, appended to `out`;
  // pretty_escaped_size() bytes.
  void write_pretty_escaped(std::string& out) const;
  std::size_t pretty_escaped_size() const noexcept;

  // Room for about `rows` rows like the first one, once it is written.
  void reserve_like_first(std::size_t rows);

 private:
  // The value just appended to the compact text from `from` on, copied to
  // the pretty text with quotes and backslashes escaped.
  void mirror(std::size_t from);

  std::string compact_;  // the rows, comma separated, without brackets
  std::string pretty_;   // the rows, each from its line break on
  std::uint64_t count_ = 0;
  bool first_member_ = true;
};

}  // namespace json
