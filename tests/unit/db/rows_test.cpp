#include "db/rows.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "db/statement_cache.hpp"
#include "support/value_rows.hpp"

namespace {

db::CatalogRow row(std::string schema, std::string table, std::string column) {
  return db::CatalogRow{std::move(schema), std::move(table),
                        db::ColumnInfo{.name = std::move(column)}};
}

TEST(rows_test, catalog_rows_group_by_schema_and_table_in_first_seen_order) {
  auto tables = db::group_tables({
      row("s", "b", "b1"),
      row("s", "a", "a1"),
      row("t", "b", "tb1"),  // same table name, other schema: another table
      row("s", "b", "b2"),   // not adjacent to its table's first row
      row("s", "a", "a2"),
  });
  ASSERT_EQ(tables.size(), 3u);
  const std::vector<std::vector<std::string>> expected = {
      {"s", "b", "b1", "b2"}, {"s", "a", "a1", "a2"}, {"t", "b", "tb1"}};
  for (std::size_t i = 0; i < tables.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<std::string> got = {tables[i].schema, tables[i].name};
    for (const auto& c : tables[i].columns) got.push_back(c.name);
    EXPECT_EQ(got, expected[i]);
  }
  EXPECT_TRUE(db::group_tables({}).empty());
}

// A rule that records which catalog column (if any) a name resolved to.
struct Seen {
  std::string type;
};

TEST(rows_test, layout_labels_columns_by_position_in_key_order) {
  const db::TableInfo table{"main", "t", {{"b", "INT", "INT", true, false}}};
  struct Case {
    std::string name;
    std::vector<std::string> names;
    std::vector<std::string> cells;  // the text of each result column
    std::string expected;
  };
  const Case cases[] = {
      {"sorted_by_key", {"z", "b", "a"}, {"1", "2", "3"}, R"({"a":"3:-","b":"2:INT","z":"1:-"})"},
      {"last_column_of_a_name_wins",
       {"a", "b", "a"},
       {"1", "2", "3"},
       R"({"a":"3:-","b":"2:INT"})"},
      {"no_names", {}, {"1"}, "{}"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int resolved = 0;
    const db::RowLayout<Seen> layout(table, tc.names, [&](const db::ColumnInfo* c) {
      ++resolved;
      return Seen{c ? c->data_type : "-"};
    });
    // Resolved once per layout, however many rows follow; every row has the
    // same members.
    support::ValueRows written;
    layout.declare(written);
    for (int rowno = 0; rowno < 2; ++rowno) {
      layout.write_row(written, [&](int column, const Seen& rule) {
        written.string(tc.cells[static_cast<std::size_t>(column)] + ":" + rule.type);
      });
    }
    ASSERT_EQ(written.rows().size(), 2u);
    for (const json::Value& row : written.rows()) EXPECT_EQ(json::write(row), tc.expected);
    std::set<std::string> distinct(tc.names.begin(), tc.names.end());
    EXPECT_EQ(resolved, static_cast<int>(distinct.size()));
  }
}

// Every name maps to the last column it labels, and the entries come in key
// order: checked against a map for short select lists and long ones, with
// names repeated and out of order.
TEST(rows_test, key_order_keeps_the_last_column_of_each_name) {
  const auto names_of = [](int n) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back("k" + std::to_string((i * 7) % (n / 2 + 1)));
    return names;
  };
  for (int n : {0, 1, 2, 5, 31, 32, 33, 64, 100}) {
    SCOPED_TRACE(n);
    const std::vector<std::string> names = names_of(n);
    std::map<std::string, int> expected;
    for (std::size_t i = 0; i < names.size(); ++i) expected[names[i]] = static_cast<int>(i);
    const auto got = db::detail::key_order(names);
    ASSERT_EQ(got.size(), expected.size());
    std::size_t k = 0;
    for (const auto& [name, column] : expected) {
      EXPECT_EQ(*got[k].first, name);
      EXPECT_EQ(got[k].second, column);
      ++k;
    }
  }
}

TEST(statement_cache, keeps_the_most_recently_used_within_its_capacity) {
  // Handles that count how many are alive, to see eviction release them.
  auto alive = std::make_shared<int>(0);
  struct Handle {
    std::shared_ptr<int> count;
    int id;
    explicit Handle(std::shared_ptr<int> c, int i) : count(std::move(c)), id(i) { ++*count; }
    Handle(Handle&& o) noexcept : count(std::move(o.count)), id(o.id) {}
    ~Handle() {
      if (count) --*count;
    }
  };
  db::StatementCache<Handle> cache(2);
  cache.add("a", Handle(alive, 1));
  cache.add("b", Handle(alive, 2));
  ASSERT_NE(cache.find("a"), nullptr);  // "a" is now the most recent
  EXPECT_EQ(cache.add("c", Handle(alive, 3)).id, 3);
  EXPECT_EQ(cache.find("b"), nullptr);  // the least recently used went
  EXPECT_EQ(cache.find("a")->id, 1);
  EXPECT_EQ(cache.find("c")->id, 3);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(*alive, 2);

  cache.erase("a");
  EXPECT_FALSE(cache.contains("a"));
  cache.erase("missing");
  EXPECT_EQ(*alive, 1);
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(*alive, 0);
}

}  // namespace
