#pragma once

// The MCP tool result: the tool's output (or failure) given twice, as
// pretty-printed text and as structured content.

#include <cstddef>
#include <string>

#include "json/rows_writer.hpp"
#include "json/value.hpp"

namespace mcp {

// {"content":[{"text":T,"type":"text"}],"isError":is_error,"structuredContent":value}
// where T is `value` written pretty with two-space indentation.
json::Value tool_result(json::Value value, bool is_error);

// Appends the compact JSON text of `tool_result(value, is_error)` to `out`
// without building the intermediate value.
void write_tool_result(std::string& out, const json::Value& value, bool is_error);

// The tool result of a select's answer {"count":…,"rows":[…]}, written from
// the writer that holds its rows: the bytes `write_tool_result` gives for the
// tree of the same answer, rows_result_size(rows) of them.
void write_rows_result(std::string& out, const json::RowsWriter& rows);
std::size_t rows_result_size(const json::RowsWriter& rows) noexcept;

}  // namespace mcp
