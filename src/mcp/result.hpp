#pragma once

// The MCP tool result: the tool's output (or failure) given twice, as
// pretty-printed text and as structured content.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/row_sink.hpp"
#include "db/types.hpp"
#include "json/rows_writer.hpp"
#include "json/value.hpp"

namespace mcp {

// Appends the compact JSON text of the tool result
// {"content":[{"text":T,"type":"text"}],"isError":is_error,"structuredContent":value}
// to `out`, where T is `value` written pretty with two-space indentation.
void write_tool_result(std::string& out, const json::Value& value, bool is_error);

// Rows written as the database reads them: each row goes straight into both
// texts of the tool result (the compact one and the indented one escaped for
// the "text" string), where it stays until it is sent. The rows are the
// elements of a member of the answer, two levels deep.
class AnswerRows : public db::RowSink {
 public:
  void columns(const std::vector<std::string_view>& names) final;
  void begin_row() final { rows_.begin_row(); }
  void member(std::size_t k) final { rows_.member(keys_[k]); }
  void null() final { rows_.null(); }
  void boolean(bool b) final { rows_.boolean(b); }
  void integer(std::int64_t n) final { rows_.integer(n); }
  void number(std::string_view text) final { rows_.number(text); }
  void real(double d) final { rows_.real(d); }
  void string(std::string_view utf8) final { rows_.string(utf8); }
  bool document(std::string_view text, std::size_t max_depth) final {
    return rows_.document(text, max_depth);
  }
  void end_row() final { rows_.end_row(); }
  bool row_document(std::string_view text, std::size_t max_depth) final {
    return rows_.element_document(text, max_depth);
  }
  void restart() final { rows_.clear(); }
  void expect_rows(std::size_t rows) final { rows_.reserve_like_first(rows); }

 protected:
  json::RowsWriter rows_{2};
  std::vector<json::RowsWriter::Key> keys_;
};

// A select's answer {"count":…,"rows":[…]}.
class RowsAnswer final : public AnswerRows {
 public:
  // The tool result in pieces: what goes before the escaped pretty rows,
  // between them and the compact rows, and after those; the rows themselves
  // stay where they were written. Joined, they are the bytes
  // `write_tool_result` gives for the tree of the same answer.
  void write_before(std::string& out) const;
  std::string_view pretty_rows() const noexcept { return rows_.pretty_rows(); }
  void write_between(std::string& out) const;
  std::string_view compact_rows() const noexcept { return rows_.compact_rows(); }
  static void write_after(std::string& out);
};

// An insert's answer: {"last_insert_id":…,"rows":[…],"rows_affected":…},
// "last_insert_id" only when the database reported one and "rows" only when
// there are any.
class InsertAnswer final : public AnswerRows {
 public:
  // What the database reported beside the rows it returned.
  void counted(const db::MutationResult& counts) noexcept { counts_ = counts; }
  bool has_rows() const noexcept { return rows_.count() != 0; }
  // Rows known without the database (the values the caller gave), for an
  // answer it returned none for.
  void given_rows(const std::vector<json::Value>& rows);

  // Appends the compact text of the tool result, the bytes
  // `write_tool_result` gives for the tree of the same answer.
  void write_tool_result(std::string& out) const;

 private:
  db::MutationResult counts_;
};

}  // namespace mcp
