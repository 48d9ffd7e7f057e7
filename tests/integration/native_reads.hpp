#pragma once

// Rows of a table read through the backend, every column selected the way
// its dialect selects it, next to what the server's own JSON rendering of the
// same values says they are. The server is the oracle: whatever the backend
// reads must come out as the document the server would have produced.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "db/dialect.hpp"
#include "db_support.hpp"
#include "mcp/rpc.hpp"
#include "support/waiting.hpp"

namespace native_reads {

// The select list of every column of `table`, as the dialect writes it.
inline std::string select_list(db::Backend backend, const db::TableInfo& table) {
  const db::Dialect& dialect = db::dialect_of(backend);
  std::string out;
  for (const db::ColumnInfo& c : table.columns) {
    if (!out.empty()) out += ',';
    dialect.append_select_column(out, c);
  }
  return out;
}

// What becomes of an oracle's text that does not parse as JSON.
enum class Unparsed {
  Fails,   // the server's JSON always parses: such a text fails the test
  IsNull,  // read as null, as the backend reads any text that is not JSON
};

// One row as the server's JSON says it is: `texts[i]` is column i's JSON
// text, nullopt for SQL NULL.
inline json::Value expected_row(const db::TableInfo& table,
                                const std::vector<std::optional<std::string>>& texts,
                                Unparsed unparsed = Unparsed::Fails) {
  json::Object row;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    json::Value v = nullptr;
    if (i < texts.size() && texts[i]) {
      auto parsed = json::parse(*texts[i]);
      if (unparsed == Unparsed::Fails) {
        EXPECT_TRUE(parsed.has_value()) << *texts[i];
      }
      if (parsed) v = std::move(*parsed);
    }
    row.insert_or_assign(table.columns[i].name, std::move(v));
  }
  return row;
}

// Compares the backend's reading of `from` (a FROM clause and ORDER BY, the
// same as the oracle's) with `oracle`, the server's JSON of every column of
// every row in the same order: both texts of the answer, byte for byte, as
// the tree of the server's values gives them.
inline void expect_rows_as_server_json(
    const db::Database& db, db::Backend backend, const db::TableInfo& table, std::string_view from,
    const std::vector<std::vector<std::optional<std::string>>>& oracle,
    Unparsed unparsed = Unparsed::Fails) {
  std::vector<std::string> names;
  for (const db::ColumnInfo& c : table.columns) names.push_back(c.name);
  const std::string sql = "SELECT " + select_list(backend, table) + " " + std::string(from);
  mcp::RowsAnswer written;
  auto read = support::fetch_into(db, {sql, {}}, std::make_shared<const db::TableInfo>(table),
                                  names, written);
  ASSERT_TRUE(read.has_value()) << read.error().message;

  json::Array rows;
  for (const auto& texts : oracle) rows.push_back(expected_row(table, texts, unparsed));
  json::Object answer;
  answer.insert_or_assign("count", json::Value(std::uint64_t{rows.size()}));
  answer.insert_or_assign("rows", json::Value(std::move(rows)));
  const json::Value expected(std::move(answer));

  // the reply sent from the rows as they were written, against the reply
  // written from the tree
  const json::Value id(7);
  EXPECT_EQ(mcp::Reply(id, std::move(written)).text(), mcp::rpc_tool_result(id, expected)) << sql;
}

}  // namespace native_reads
