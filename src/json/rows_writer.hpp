#pragma once

// The elements of one array (the rows of an answer) written as they are
// read, straight into both texts a tool result carries: the compact text and
// the indented text escaped for the inside of a JSON string. Nothing is
// built per row or per value: each value's text is appended to both forms
// together, in the same bytes `write` and `write_pretty` give for the tree
// of the same array. What surrounds the array, and how deep it sits, is the
// caller's: the writer is told the depth of its elements.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace json {

class RowsWriter {
 public:
  // Elements `depth` levels deep in the whole text (their members one more).
  explicit RowsWriter(std::size_t depth = 1) : depth_(depth) {}

  // One member name in both forms, made once per statement and written for
  // every row.
  // Each begins with the comma that separates it from the member before.
  struct Key {
    std::string compact;  // ,"name":
    std::string pretty;   // comma, line break, indentation, \"name\":
  };
  Key key(std::string_view name) const;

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
  // The JSON document `text`, written as json::parse (nesting limited to
  // `max_depth`) and `value` would write it. A document already in the
  // written form but for whitespace (members in ascending key order without
  // repeats, strings without escapes, numbers without exponent, not nested
  // deeply) is copied as it is read, without a tree. False, with nothing
  // written, when `text` is not JSON.
  bool document(std::string_view text, std::size_t max_depth = ParseOptions().max_depth);
  void end_row();

  // A whole element given as the JSON document `text`, written as `document`
  // writes a member's; false, with nothing written, when it is not JSON.
  bool element_document(std::string_view text, std::size_t max_depth = ParseOptions().max_depth);

  // Back to no elements, keeping the room the texts took.
  void clear() noexcept;

  std::uint64_t count() const noexcept { return count_; }

  // The rows in each form, comma separated, without the brackets of their
  // array: they stay where they were written.
  std::string_view compact_rows() const noexcept { return compact_; }
  std::string_view pretty_rows() const noexcept { return pretty_; }
  // What closes the escaped pretty array after pretty_rows() (its opening is
  // a bare "[", as is the compact one's; the compact one closes with "]").
  void close_pretty(std::string& out) const;

  // Room for about `rows` rows like the first one, once it is written.
  void reserve_like_first(std::size_t rows);

 private:
  // The value just appended to the compact text from `from` on, copied to
  // the pretty text with quotes and backslashes escaped.
  void mirror(std::size_t from);
  // `v` or the document `text` written as a value `depth` levels deep.
  void put_value(const Value& v, std::size_t depth);
  bool put_document(std::string_view text, std::size_t max_depth, std::size_t depth);

  std::size_t depth_;
  std::string compact_;  // the rows, comma separated, without brackets
  std::string pretty_;   // the rows, each from its line break on
  std::uint64_t count_ = 0;
  bool first_member_ = true;
};

}  // namespace json
