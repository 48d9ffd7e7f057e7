#include "mcp/arguments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/json_text.hpp"

namespace {

using support::J;

// Each typed value in one line, so that a table shows what was read.
template <class T>
std::string or_error(const Result<T>& r, auto show) {
  return r ? show(*r) : "error: " + r.error().message;
}

std::string describe(const Result<mcp::TableName>& t) {
  return or_error(t, [](const mcp::TableName& n) {
    return std::string(n.schema) + "." + std::string(n.table);
  });
}

std::string describe(const mcp::Filters& filters) {
  std::string s = "filters=";
  for (const mcp::Condition& c : filters) {
    s += std::string(c.column) + ":";
    switch (c.form) {
      case mcp::Condition::Form::IsNull: s += "null"; break;
      case mcp::Condition::Form::Equals: s += "=" + json::write(*c.value); break;
      case mcp::Condition::Form::Operators:
        for (const mcp::Test& t : c.operators()) s += std::string(mcp::op_name(t.op)) + "'";
        break;
    }
    s += ";";
  }
  return s;
}

std::string describe(const mcp::RowFilter& where) {
  return describe(where.filters) + " allow_all=" + (where.allow_all ? "true" : "false");
}

std::string describe(const Result<mcp::InsertRows>& rows) {
  return or_error(rows, [](const mcp::InsertRows& list) {
    json::Array array;
    for (const json::Object* row : list) array.emplace_back(*row);
    return json::write(json::Value(std::move(array)));
  });
}

std::string describe(const mcp::UpdateEntry& e) {
  return "values=" + or_error(e.values, [](const json::Object* v) { return json::write(*v); }) +
         " " + describe(e.where);
}

// Without the table: table_args is dispatch_test's.
std::string describe(const mcp::SelectArgs& a) {
  std::string s = "columns=";
  if (!a.columns) {
    s += "*";
  } else {
    s += or_error(*a.columns, [](const std::vector<std::string_view>& names) {
      std::string list;
      for (auto name : names) list += std::string(name) + ",";
      return list;
    });
  }
  s += " " + describe(a.filters) + " order=";
  for (const mcp::OrderItem& item : a.order_by.items) {
    s += std::string(item.column) + ":" +
         or_error(item.direction,
                  [](mcp::Direction d) {
                    return std::string(d == mcp::Direction::Asc ? "asc" : "desc");
                  }) +
         ",";
  }
  if (a.order_by.stop) s += "stop: " + a.order_by.stop->message;
  return s + " limit=" + std::to_string(a.limit) + " offset=" + std::to_string(a.offset);
}

// What each reader makes of arguments that the input schemas would refuse
// or leave open.
TEST(arguments, select_leniency) {
  struct Case {
    std::string_view name, args, read;
  };
  const Case cases[] = {
      {"defaults", R"({"schema":"s","table":"t"})", "columns=* filters= order= limit=100 offset=0"},
      {"unknown_keys_ignored", R"({"schema":"s","table":"t","where":"1=1","Limit":5})",
       "columns=* filters= order= limit=100 offset=0"},
      {"arguments_null", "null", "columns=* filters= order= limit=100 offset=0"},
      {"arguments_array", R"(["s","t"])", "columns=* filters= order= limit=100 offset=0"},
      // "limit" between 1 and 1000 by the schema
      {"limit_zero_stays", R"({"limit":0})", "columns=* filters= order= limit=0 offset=0"},
      {"limit_capped", R"({"limit":5000})", "columns=* filters= order= limit=1000 offset=0"},
      {"limit_at_cap", R"({"limit":1000,"offset":1000})",
       "columns=* filters= order= limit=1000 offset=1000"},
      {"limit_string", R"({"limit":"10"})", "columns=* filters= order= limit=100 offset=0"},
      {"negative", R"({"limit":-1,"offset":-5})", "columns=* filters= order= limit=100 offset=0"},
      {"fraction", R"({"limit":2.5})", "columns=* filters= order= limit=100 offset=0"},
      {"integral_fraction", R"({"limit":5.0,"offset":3.0})",
       "columns=* filters= order= limit=100 offset=0"},
      {"exponent", R"({"limit":1e1,"offset":2E0})", "columns=* filters= order= limit=100 offset=0"},
      {"negative_zero", R"({"limit":-0})", "columns=* filters= order= limit=100 offset=0"},
      {"null_counts", R"({"limit":null,"offset":null})",
       "columns=* filters= order= limit=100 offset=0"},
      {"u64_max", R"({"limit":18446744073709551615,"offset":18446744073709551615})",
       "columns=* filters= order= limit=1000 offset=18446744073709551615"},
      {"beyond_u64", R"({"limit":18446744073709551616,"offset":18446744073709551616})",
       "columns=* filters= order= limit=100 offset=0"},
      // "columns": a set in byte order
      {"columns_set", R"({"columns":["name","id","name","Name"]})",
       "columns=Name,id,name, filters= order= limit=100 offset=0"},
      {"columns_null", R"({"columns":null})",
       "columns=error: columns must be an array filters= order= limit=100 offset=0"},
      {"columns_empty", R"({"columns":[]})",
       "columns=error: columns cannot be empty filters= order= limit=100 offset=0"},
      {"column_number", R"({"columns":["id",1]})",
       "columns=error: column must be string filters= order= limit=100 offset=0"},
      // "filters" an object by the schema
      {"filters_array", R"({"filters":[{"id":1}]})",
       "columns=* filters= order= limit=100 offset=0"},
      {"filters_null", R"({"filters":null})", "columns=* filters= order= limit=100 offset=0"},
      {"filters_text", R"({"filters":"id=1"})", "columns=* filters= order= limit=100 offset=0"},
      // "direction" "asc" or "desc" by the schema
      {"direction_not_text_is_asc",
       R"({"order_by":[{"column":"a","direction":1},{"column":"b","direction":null},{"column":"c"}]})",
       "columns=* filters= order=a:asc,b:asc,c:asc, limit=100 offset=0"},
      {"direction_text_exact",
       R"({"order_by":[{"column":"a","direction":"desc"},{"column":"b","direction":"DESC"}]})",
       "columns=* filters= order=a:desc,b:error: direction must be asc or desc, limit=100 "
       "offset=0"},
      {"order_by_stops_at_item_without_column",
       R"({"order_by":[{"column":"a"},{"direction":"asc"},{"column":"c"}]})",
       "columns=* filters= order=a:asc,stop: order_by.column required limit=100 offset=0"},
      {"order_by_null", R"({"order_by":null})",
       "columns=* filters= order=stop: order_by must be array limit=100 offset=0"},
      {"order_by_empty", R"({"order_by":[]})", "columns=* filters= order= limit=100 offset=0"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const json::Value args = J(tc.args);
    EXPECT_EQ(describe(mcp::SelectArgs::read(args)), tc.read);
  }
}

TEST(arguments, filters_and_allow_all) {
  struct Case {
    std::string_view name, args, read;
  };
  const Case cases[] = {
      {"operators_in_name_order", R"({"filters":{"b":{"lte":1,"eq":2,"like":"x"},"a":null}})",
       "filters=a:null;b:eq'like'lte'; allow_all=false"},
      {"every_operator",
       R"({"filters":{"a":{"eq":1,"gt":1,"gte":1,"in":[],"is_null":true,"like":"","lt":1,"lte":1,"ne":1}}})",
       "filters=a:eq'gt'gte'in'is_null'like'lt'lte'ne'; allow_all=false"},
      {"unknown_key_makes_a_value", R"({"filters":{"a":{"eq":1,"x":2}}})",
       R"(filters=a:={"eq":1,"x":2}; allow_all=false)"},
      {"operator_case_matters", R"({"filters":{"a":{"EQ":1}}})",
       R"(filters=a:={"EQ":1}; allow_all=false)"},
      {"empty_object_is_a_value", R"({"filters":{"a":{}}})", "filters=a:={}; allow_all=false"},
      {"scalar_and_array_values", R"({"filters":{"a":[1],"b":"x"}})",
       R"(filters=a:=[1];b:="x"; allow_all=false)"},
      {"allow_all_true", R"({"allow_all":true})", "filters= allow_all=true"},
      {"allow_all_text", R"({"allow_all":"true"})", "filters= allow_all=false"},
      {"allow_all_one", R"({"allow_all":1})", "filters= allow_all=false"},
      {"allow_all_null", R"({"allow_all":null})", "filters= allow_all=false"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const json::Value args = J(tc.args);
    EXPECT_EQ(describe(mcp::DeleteArgs::read(args).where), tc.read);
  }
}

TEST(arguments, list_tables_schema_filter) {
  struct Case {
    std::string_view name, args, schema;
  };
  const Case cases[] = {
      {"text", R"({"schema":"main"})", "main"},
      {"empty_text", R"({"schema":""})", ""},
      {"absent", "{}", "*"},
      {"number", R"({"schema":5})", "*"},
      {"null", R"({"schema":null})", "*"},
      {"arguments_array", R"(["main"])", "*"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const json::Value args = J(tc.args);
    const auto read = mcp::ListTablesArgs::read(args);
    EXPECT_EQ(read.schema ? std::string(*read.schema) : "*", tc.schema);
  }
}

TEST(arguments, insert_and_update) {
  struct Case {
    std::string_view name, tool, args, read;
  };
  const Case cases[] = {
      // the schema allows one of "values" and "rows"; "values" wins when both come
      {"values_win_over_rows", "insert", R"({"values":{"a":1},"rows":[{"b":2}]})", R"([{"a":1}])"},
      {"values_not_object_even_with_rows", "insert", R"({"values":[1],"rows":[{"a":1}]})",
       "error: values must be object"},
      {"rows_text", "insert", R"({"rows":"x"})", "error: values or rows is required"},
      {"update_one", "update", R"({"values":{"a":1},"filters":{"b":2},"allow_all":1})",
       R"(values={"a":1} filters=b:=2; allow_all=false)"},
      {"update_values_empty", "update", R"({"values":{}})",
       "values=error: values cannot be empty filters= allow_all=false"},
      {"update_values_array", "update", R"({"values":[]})",
       "values=error: values must be object filters= allow_all=false"},
      // entries take the top-level allow_all unless they have their own, and
      // their own "schema" and "table" are not read
      {"batch_inherits_allow_all", "update",
       R"({"allow_all":true,"updates":[{"values":{"a":1},"schema":"x","table":"y"},{"values":{"a":2},"allow_all":false},1]})",
       R"(values={"a":1} filters= allow_all=true|values={"a":2} filters= allow_all=false|values=error: values must be object filters= allow_all=true|)"},
      {"batch_null", "update", R"({"updates":null})", "error: updates must be array"},
      {"batch_empty", "update", R"({"updates":[]})", "error: updates cannot be empty"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const json::Value args = J(tc.args);
    std::string read;
    if (tc.tool == "insert") {
      read = describe(mcp::InsertArgs::read(args).rows);
    } else {
      const auto update = mcp::UpdateArgs::read(args);
      if (const auto* one = std::get_if<mcp::UpdateEntry>(&update.updates)) {
        read = describe(*one);
      } else {
        read = or_error(std::get<1>(update.updates), [](const std::vector<mcp::UpdateEntry>& all) {
          std::string list;
          for (const auto& e : all) list += describe(e) + "|";
          return list;
        });
      }
    }
    EXPECT_EQ(read, tc.read);
  }
}

TEST(arguments, transaction_operations) {
  struct Case {
    std::string_view name, args, read;
  };
  const Case cases[] = {
      {"absent", "{}", "error: operations must be array"},
      {"object", R"({"operations":{}})", "error: operations must be array"},
      {"empty", R"({"operations":[]})", "error: operations cannot be empty"},
      {"each_with_its_table_and_change",
       R"({"operations":[
           {"schema":"s","table":"a","operation":"insert","rows":[{"x":1}]},
           {"schema":"s","table":"b","operation":"update","values":{"x":2},"updates":[1]},
           {"schema":"s","table":"c","operation":"delete","allow_all":true},
           {"table":"d","operation":"INSERT"},
           {"schema":"s","table":"e"},
           1]})",
       R"(s.a insert [{"x":1}]|s.b update values={"x":2} filters= allow_all=false|)"
       R"(s.c delete filters= allow_all=true|error: schema is required error: unsupported transaction operation INSERT|)"
       R"(s.e error: operation is required|error: schema is required error: operation is required|)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const json::Value args = J(tc.args);
    const auto read = mcp::TransactionArgs::read(args);
    const std::string got = or_error(read.operations, [](const auto& operations) {
      std::string list;
      for (const mcp::TransactionOperation& op : operations) {
        list += describe(op.table) + " ";
        list += or_error(op.change, [](const mcp::Change& change) {
          return std::visit(
              overloaded{
                  [](const mcp::InsertChange& c) { return "insert " + describe(c.rows); },
                  [](const mcp::UpdateEntry& c) { return "update " + describe(c); },
                  [](const mcp::RowFilter& c) { return "delete " + describe(c); },
              },
              change);
        });
        list += "|";
      }
      return list;
    });
    EXPECT_EQ(got, tc.read);
  }
}

}  // namespace
