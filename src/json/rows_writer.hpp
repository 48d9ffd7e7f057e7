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
  // Each begins with the comma that separates it from the member before.
  struct Key {
    std::string compact;  // ,"name":
    std::string pretty;   // comma, line break, indentation, \"name\":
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
  // A double as json::Value::from_double writes it (null when not finite).
  void real(double d);
  // `utf8` must be valid UTF-8.
  void string(std::string_view utf8);
  // Any value; arrays and objects are indented under their member.
  void value(const Value& v);
  // The JSON document `text` (valid UTF-8), written as it is when it is
  // already in the form the writer gives: no whitespace, the members of each
  // object in ascending key order without repeats, strings without escapes,
  // numbers without exponent, not nested deeply. Then it needs no parsing.
  // False, with nothing written, for any other text.
  bool json_text(std::string_view text);
  void end_row();

  std::uint64_t count() const noexcept { return count_; }
  // Bytes held by both texts: what the answer costs beyond its envelope.
  std::size_t size() const noexcept { return compact_.size() + pretty_.size(); }

  // The answer's compact text, appended to `out`: open_compact(),
  // compact_rows(), close_compact.
  void write_compact(std::string& out) const;
  // The answer's indented text escaped for a JSON string, appended to `out`:
  // open_pretty_escaped(), pretty_rows(), close_pretty_escaped().
  void write_pretty_escaped(std::string& out) const;

  // The two texts in pieces, for an answer sent without joining them: the
  // rows stay where they were written, the short texts go around them.
  void open_compact(std::string& out) const;  // {"count":…,"rows":[
  std::string_view compact_rows() const noexcept { return compact_; }
  static constexpr std::string_view close_compact = "]}";
  void open_pretty_escaped(std::string& out) const;
  std::string_view pretty_rows() const noexcept { return pretty_; }
  void close_pretty_escaped(std::string& out) const;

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
