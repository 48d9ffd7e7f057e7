#pragma once

// Where a backend writes the rows it reads: columns and values, one row
// after the other. What the rows become (the text of an answer, values for
// a test) is the receiver's business; nothing here knows it.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace db {

class RowSink {
 public:
  virtual ~RowSink() = default;

  // The names of the members of every row, in the order each row writes
  // them: once, before the first row.
  virtual void columns(const std::vector<std::string_view>& names) = 0;

  // A row is begin_row(), then per member member(k) (k the member's place
  // in `columns`) and one value, then end_row().
  virtual void begin_row() = 0;
  virtual void member(std::size_t k) = 0;
  virtual void null() = 0;
  virtual void boolean(bool b) = 0;
  virtual void integer(std::int64_t n) = 0;
  // A JSON number as it is to be shown (exact digits).
  virtual void number(std::string_view text) = 0;
  // A double; null when it is not finite.
  virtual void real(double d) = 0;
  // Valid UTF-8.
  virtual void string(std::string_view utf8) = 0;
  // A JSON document (its text, nesting at most `max_depth` levels deep);
  // false, with nothing written, when the text is not one.
  virtual bool document(std::string_view text, std::size_t max_depth) = 0;
  virtual void end_row() = 0;

  // A whole row given as one JSON document (an object whose members are the
  // row's), nesting at most `max_depth` levels deep; false, with nothing
  // written, when the text is not one. Instead of begin_row() … end_row(),
  // without columns().
  virtual bool row_document(std::string_view text, std::size_t max_depth) = 0;

  // Forgets every row written so far: the work that wrote them runs again
  // from the start.
  virtual void restart() = 0;

  // About `rows` rows will come, like the first one (said after it).
  virtual void expect_rows(std::size_t rows) { (void)rows; }
};

}  // namespace db
