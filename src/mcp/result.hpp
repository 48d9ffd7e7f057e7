#pragma once

// The MCP tool result: the tool's output (or failure) given twice, as
// pretty-printed text and as structured content.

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

// The tool result of a select's answer {"count":…,"rows":[…]} around the
// rows' two texts as the writer holds them: what goes before the escaped
// pretty rows, between them and the compact rows, and after those. Together
// they are the bytes `write_tool_result` gives for the tree of the same
// answer.
void write_rows_result_before(std::string& out, const json::RowsWriter& rows);
void write_rows_result_between(std::string& out, const json::RowsWriter& rows);
void write_rows_result_after(std::string& out);

}  // namespace mcp
