#pragma once

// The MCP tool result: the tool's output (or failure) given twice, as
// pretty-printed text and as structured content.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/row_sink.hpp"
#include "json/rows_writer.hpp"
#include "json/value.hpp"

namespace mcp {

// Appends the compact JSON text of the tool result
// {"content":[{"text":T,"type":"text"}],"isError":is_error,"structuredContent":value}
// to `out`, where T is `value` written pretty with two-space indentation.
void write_tool_result(std::string& out, const json::Value& value, bool is_error);

// A select's answer {"count":…,"rows":[…]}, written as the database reads
// its rows: each row goes straight into both texts of the tool result (the
// compact one and the indented one escaped for the "text" string), where it
// stays until it is sent.
class RowsAnswer final : public db::RowSink {
 public:
  void columns(const std::vector<std::string_view>& names) override;
  void begin_row() override { rows_.begin_row(); }
  void member(std::size_t k) override { rows_.member(keys_[k]); }
  void null() override { rows_.null(); }
  void boolean(bool b) override { rows_.boolean(b); }
  void integer(std::int64_t n) override { rows_.integer(n); }
  void number(std::string_view text) override { rows_.number(text); }
  void real(double d) override { rows_.real(d); }
  void string(std::string_view utf8) override { rows_.string(utf8); }
  bool document(std::string_view text, std::size_t max_depth) override {
    return rows_.document(text, max_depth);
  }
  void end_row() override { rows_.end_row(); }
  void expect_rows(std::size_t rows) override { rows_.reserve_like_first(rows); }

  // The tool result in pieces: what goes before the escaped pretty rows,
  // between them and the compact rows, and after those; the rows themselves
  // stay where they were written. Joined, they are the bytes
  // `write_tool_result` gives for the tree of the same answer.
  void write_before(std::string& out) const;
  std::string_view pretty_rows() const noexcept { return rows_.pretty_rows(); }
  void write_between(std::string& out) const;
  std::string_view compact_rows() const noexcept { return rows_.compact_rows(); }
  static void write_after(std::string& out);

 private:
  // Rows are elements of "rows", two levels deep in the answer.
  json::RowsWriter rows_{2};
  std::vector<json::RowsWriter::Key> keys_;
};

}  // namespace mcp
