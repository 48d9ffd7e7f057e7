#include "db/types.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

db::TableInfo users() {
  return {"main",
          "users",
          {{"id", "INTEGER", "INTEGER", true, true},
           {"name", "varchar(20)", "varchar(20)", false, false},
           {"meta", "", "", true, false}}};
}

// A table of `n` columns c00, c01, ...: wide enough, with as many keys, to
// be checked through a set of its names rather than column by column.
db::TableInfo wide(int n) {
  db::TableInfo t{"main", "wide", {}};
  for (int i = 0; i < n; ++i) {
    t.columns.push_back({(i < 10 ? "c0" : "c") + std::to_string(i), "TEXT", "TEXT", true, false});
  }
  return t;
}

// An object with keys c00 .. c{n-1} and the extra keys given.
json::Object keys_of(int n, std::initializer_list<std::string> extra = {}) {
  json::Object o;
  for (const auto& c : wide(n).columns) o.emplace(c.name, 1);
  for (const auto& k : extra) o.emplace(k, 1);
  return o;
}

TEST(types_test, table_info_to_json) {
  EXPECT_EQ(
      json::write(users().to_json()),
      R"j({"columns":[)j"
      R"j({"data_type":"INTEGER","name":"id","native_type":"INTEGER","nullable":true,"primary_key":true},)j"
      R"j({"data_type":"varchar(20)","name":"name","native_type":"varchar(20)","nullable":false,"primary_key":false},)j"
      R"j({"data_type":"","name":"meta","native_type":"","nullable":true,"primary_key":false}],)j"
      R"j("name":"users","schema":"main"})j");
  const db::TableInfo empty{"s", "t", {}};
  EXPECT_EQ(json::write(empty.to_json()), R"({"columns":[],"name":"t","schema":"s"})");
}

TEST(types_test, table_column_lookup_is_exact) {
  const auto t = users();
  ASSERT_NE(t.column("name"), nullptr);
  EXPECT_EQ(t.column("name")->data_type, "varchar(20)");
  EXPECT_EQ(t.column("Name"), nullptr);
  EXPECT_EQ(t.column("nam"), nullptr);
  EXPECT_EQ(t.column(""), nullptr);
}

TEST(types_test, catalog_table) {
  db::Catalog catalog;
  catalog.tables = {
      users(), {"main", "orders", {}}, {"other", "users", {{"x", "", "", true, false}}}};
  struct Case {
    std::string_view name, schema, table;
    const db::TableInfo* expected;  // nullptr: must fail
    std::string_view message;
  };
  const Case cases[] = {
      {"first_schema", "main", "users", &catalog.tables[0], ""},
      {"same_name_other_schema", "other", "users", &catalog.tables[2], ""},
      {"table_without_columns", "main", "orders", &catalog.tables[1], ""},
      {"case_differs", "main", "Users", nullptr,
       "unknown table main.Users; call db_refresh_schema if it was created recently"},
      {"empty_schema", "", "users", nullptr,
       "unknown table .users; call db_refresh_schema if it was created recently"},
      {"unknown_schema", "temp", "users", nullptr,
       "unknown table temp.users; call db_refresh_schema if it was created recently"},
      {"no_trimming", "main", "users ", nullptr,
       "unknown table main.users ; call db_refresh_schema if it was created recently"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto found = catalog.table(tc.schema, tc.table);
    if (tc.expected) {
      ASSERT_TRUE(found) << found.error().message;
      EXPECT_EQ(*found, tc.expected);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().message, tc.message);
      EXPECT_EQ(found.error().kind, ErrorKind::BadArgument);
    }
  }
  EXPECT_EQ(db::Catalog{}.table("main", "users").error().message,
            "unknown table main.users; call db_refresh_schema if it was created recently");
}

// Whether a statement on a lost connection may have been applied is decided
// from where it was and what it was, and the message says what the kind says.
// A text kept with an entry is made once for its key, by whichever thread
// asks first; another key's text is made anew each time into the caller's
// scratch; a copy of the entry (which may then be changed) starts without
// one, and comparing entries ignores it.
TEST(types_test, kept_text_is_made_once_per_entry) {
  const int key = 0, other_key = 0;
  std::atomic<int> made{0};
  auto text_of = [&made](const db::TableInfo& t, const void* key_of) {
    std::string scratch;
    return std::string(t.select_all.get(key_of, scratch, [&](std::string& out) {
      ++made;
      out = t.name + ":" + std::to_string(t.columns.size());
    }));
  };
  const db::TableInfo t = users();
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 100; ++n) right += text_of(t, &key) == "users:3";
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(right, 400);
  EXPECT_GE(made, 1);
  EXPECT_LE(made, 4);  // at most one per thread that found none kept

  made = 0;
  EXPECT_EQ(text_of(t, &other_key), "users:3");
  EXPECT_EQ(text_of(t, &other_key), "users:3");
  EXPECT_EQ(made, 2);

  db::TableInfo wider = t;
  EXPECT_EQ(wider, t);
  wider.columns.push_back({"extra", "TEXT", "TEXT", true, false});
  EXPECT_EQ(text_of(wider, &key), "users:4");
  EXPECT_EQ(text_of(t, &key), "users:3");
}

TEST(types_test, lost_connection_kind_and_message) {
  const std::string doubt =
      "; the connection was lost after the statement was sent, so it may have been applied";
  struct Case {
    std::string_view name;
    bool sent;
    db::Outcome outcome;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"write_in_autocommit_sent", true, db::Outcome::Unknown, ErrorKind::LostAfterSend},
      {"write_not_yet_sent", false, db::Outcome::Unknown, ErrorKind::Lost},
      {"read_sent", true, db::Outcome::Certain, ErrorKind::Lost},
      {"read_not_yet_sent", false, db::Outcome::Certain, ErrorKind::Lost},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Error e = db::lost_connection("server closed the connection", tc.sent, tc.outcome);
    EXPECT_EQ(e.kind, tc.kind);
    EXPECT_EQ(e.message, "server closed the connection" +
                             (tc.kind == ErrorKind::LostAfterSend ? doubt : std::string()));
  }
  const Error cause("connection refused");
  for (const Error& e : {db::pool_timed_out(), db::pool_timed_out(cause)}) {
    EXPECT_EQ(e.kind, ErrorKind::PoolTimeout);
    EXPECT_EQ(e.message, "pool timed out while waiting for an open connection");
  }
  ASSERT_NE(db::pool_timed_out(cause).cause, nullptr);
  EXPECT_EQ(db::pool_timed_out(cause).cause->message, "connection refused");
}

// A catalog built from its list answers from its index: lookups by exact
// schema and name, the schemas in byte order, each schema's tables in listing
// order.
TEST(types_test, catalog_index) {
  const db::Catalog catalog({{"main", "users", {}},
                             {"b", "t", {}},
                             {"B", "t", {}},
                             {"b", "T", {}},
                             {"main", "Users", {}},
                             {"b", "a", {}},
                             {"main", "users", {{"dup", "", "", true, false}}}});
  struct Case {
    std::string_view name, schema, table;
    int expected;  // position in the list; -1: unknown
  };
  const Case cases[] = {
      {"first", "main", "users", 0},         {"name_case", "main", "Users", 4},
      {"schema_case", "B", "t", 2},          {"same_name_other_schema", "b", "t", 1},
      {"upper_name", "b", "T", 3},           {"last", "b", "a", 5},
      {"no_such_schema", "c", "t", -1},      {"no_such_name", "b", "u", -1},
      {"prefix_of_name", "main", "user", -1}, {"joined_names", "mainu", "sers", -1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto found = catalog.table(tc.schema, tc.table);
    if (tc.expected < 0) {
      EXPECT_FALSE(found);
    } else {
      ASSERT_TRUE(found) << found.error().message;
      // the first of two equal names, as a scan finds it
      EXPECT_EQ(*found, &catalog.tables[static_cast<std::size_t>(tc.expected)]);
    }
  }
  EXPECT_EQ(catalog.schemas(), (std::vector<std::string_view>{"B", "b", "main"}));
  const auto names_in = [](const db::Catalog& c, std::string_view schema) {
    std::vector<std::string> names;
    for (const db::TableInfo* t : c.tables_in(schema)) names.push_back(t->schema + "." + t->name);
    return names;
  };
  EXPECT_EQ(names_in(catalog, "b"), (std::vector<std::string>{"b.t", "b.T", "b.a"}));
  EXPECT_EQ(names_in(catalog, "main"),
            (std::vector<std::string>{"main.users", "main.Users", "main.users"}));
  EXPECT_TRUE(names_in(catalog, "c").empty());

  // A copy answers from its own list.
  const db::Catalog copy = catalog;
  EXPECT_EQ(*copy.table("b", "a"), &copy.tables[5]);
  EXPECT_EQ(names_in(copy, "B"), (std::vector<std::string>{"B.t"}));

  // A list grown or shrunk after the catalog was built is still searched.
  db::Catalog changed = catalog;
  changed.tables.push_back({"new", "t", {}});
  EXPECT_EQ(*changed.table("new", "t"), &changed.tables[7]);
  EXPECT_EQ(changed.schemas(), (std::vector<std::string_view>{"B", "b", "main", "new"}));
  EXPECT_EQ(names_in(changed, "new"), (std::vector<std::string>{"new.t"}));
  changed.tables.erase(changed.tables.begin(), changed.tables.begin() + 2);
  EXPECT_EQ(*changed.table("main", "users"), &changed.tables[4]);
  EXPECT_FALSE(changed.table("b", "t"));
}

TEST(types_test, validate_columns) {
  struct Case {
    std::string_view name;
    db::TableInfo table;
    json::Object object;
    std::string_view error;  // empty: must pass
  };
  const Case cases[] = {
      {"empty_object", users(), {}, ""},
      {"known_keys", users(), {{"id", 1}, {"name", nullptr}}, ""},
      {"values_ignored", users(), {{"meta", json::Array{}}}, ""},
      {"unknown_key", users(), {{"id", 1}, {"email", "x"}}, "unknown column email on main.users"},
      {"smallest_unknown_named",
       users(),
       {{"zeta", 1}, {"alpha", 2}},
       "unknown column alpha on main.users"},
      {"case_differs", users(), {{"ID", 1}}, "unknown column ID on main.users"},
      {"table_without_columns", {"s", "t", {}}, {{"b", 1}, {"a", 1}}, "unknown column a on s.t"},
      {"table_without_columns_empty_object", {"s", "t", {}}, {}, ""},
      {"wide_known_keys", wide(40), keys_of(40), ""},
      {"wide_smallest_unknown_named", wide(40), keys_of(40, {"zz", "c99", "a"}),
       "unknown column a on main.wide"},
      {"wide_case_differs", wide(40), keys_of(39, {"C39"}), "unknown column C39 on main.wide"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = db::validate_columns(tc.table, tc.object);
    if (tc.error.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, tc.error);
    }
  }
}

}  // namespace
