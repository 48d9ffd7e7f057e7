// The reader of JSON documents that come from the database: whatever the
// text, it writes exactly what json::parse and the tree writers give for it
// (compact and indented, escaped for a JSON string, at any depth), accepts
// exactly the documents json::parse accepts with the same nesting limit, and
// writes nothing for the others.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "json/rows_writer.hpp"
#include "json/value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // first byte: nesting limit (1..64) and the depth the rows sit at (1..4)
  const std::size_t max_depth = 1 + (data[0] & 0x3f);
  const std::size_t depth = 1 + (data[0] >> 6);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  json::ParseOptions options;
  options.max_depth = max_depth;
  const auto parsed = json::parse(text, options);

  json::RowsWriter read(depth);
  read.begin_row();
  read.member(read.key("d"));
  const std::size_t before = read.compact_rows().size();
  const bool accepted = read.document(text, max_depth);
  fuzz::check(accepted == parsed.has_value(),
              accepted ? "read what json::parse refuses" : "refused what json::parse reads");
  if (!accepted) {
    fuzz::check(read.compact_rows().size() == before, "wrote something for a refused text");
    return 0;
  }
  read.end_row();

  // the same row from the parsed tree
  json::RowsWriter tree(depth);
  tree.begin_row();
  tree.member(tree.key("d"));
  tree.value(*parsed);
  tree.end_row();
  fuzz::check(read.compact_rows() == tree.compact_rows(), "compact text differs from the tree's",
              read.compact_rows());
  fuzz::check(read.pretty_rows() == tree.pretty_rows(), "indented text differs from the tree's",
              read.pretty_rows());

  // and the tree's row is the tree writers' text of the row object
  const json::Value row = json::Object{{"d", *parsed}};
  fuzz::check(std::string(tree.compact_rows()) == json::write(row),
              "compact row differs from json::write");
  std::string pretty;
  json::write_pretty_escaped(pretty, row, depth);
  fuzz::check(std::string(tree.pretty_rows()).substr(2 + 2 * depth) == pretty,
              "indented row differs from json::write_pretty_escaped");
  return 0;
}
