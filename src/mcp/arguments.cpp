#include "mcp/arguments.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace mcp {

namespace {

constexpr std::uint64_t default_limit = 100;
constexpr std::uint64_t max_limit = 1000;

// Plain non-negative integer text that fits 64 bits; 5.0, 1e2, -0, strings
// and null are not counts.
std::optional<std::uint64_t> read_count(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  const json::Number* n = value->if_number();
  if (n == nullptr || n->text.empty()) return std::nullopt;
  if (!std::all_of(n->text.begin(), n->text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return json::as_uint64(*n);
}

Filters filters_arg(const json::Value& arguments) {
  const json::Value* filters = arguments.find("filters");
  const json::Object* object = filters != nullptr ? filters->if_object() : nullptr;
  if (object == nullptr) return {};
  return read_filters(*object);
}

bool is_true(const json::Value* flag) {
  return flag != nullptr && flag->if_bool() != nullptr && *flag->if_bool();
}

RowFilter row_filter(const json::Value& arguments, const json::Value* allow_all) {
  return RowFilter{filters_arg(arguments), is_true(allow_all)};
}

// An update from `arguments` (an entry of "updates", or the top-level keys);
// `inherited_allow_all` applies when the entry has no "allow_all" of its own.
UpdateEntry update_entry(const json::Value& arguments, const json::Value* inherited_allow_all) {
  UpdateEntry entry{nullptr, {}};
  const json::Value* values = arguments.find("values");
  const json::Object* object = values != nullptr ? values->if_object() : nullptr;
  if (object == nullptr) {
    entry.values = fail(ErrorKind::BadArgument, "values must be object");
  } else if (object->empty()) {
    entry.values = fail(ErrorKind::BadArgument, "values cannot be empty");
  } else {
    entry.values = object;
  }
  const json::Value* allow_all = arguments.find("allow_all");
  entry.where = row_filter(arguments, allow_all != nullptr ? allow_all : inherited_allow_all);
  return entry;
}

// Each name once, in byte order.
Result<std::vector<std::string_view>> column_names(const json::Value& columns) {
  const json::Array* names = columns.if_array();
  if (names == nullptr) return fail(ErrorKind::BadArgument, "columns must be an array");
  if (names->empty()) return fail(ErrorKind::BadArgument, "columns cannot be empty");
  std::vector<std::string_view> out;
  out.reserve(names->size());
  for (const json::Value& name : *names) {
    const std::string* s = name.if_string();
    if (s == nullptr) return fail(ErrorKind::BadArgument, "column must be string");
    out.emplace_back(*s);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<Direction> direction_of(const json::Value& item) {
  const json::Value* direction = item.find("direction");
  const std::string* text = direction != nullptr ? direction->if_string() : nullptr;
  if (text == nullptr || *text == "asc") return Direction::Asc;
  if (*text == "desc") return Direction::Desc;
  return fail(ErrorKind::BadArgument, "direction must be asc or desc");
}

OrderBy read_order_by(const json::Value* value) {
  OrderBy out;
  if (value == nullptr) return out;
  const json::Array* items = value->if_array();
  if (items == nullptr) {
    out.stop = Error(ErrorKind::BadArgument, "order_by must be array");
    return out;
  }
  out.items.reserve(items->size());
  for (const json::Value& item : *items) {
    const json::Value* column = item.find("column");
    if (column == nullptr || !column->is_string()) {
      out.stop = Error(ErrorKind::BadArgument, "order_by.column required");
      break;
    }
    out.items.push_back(OrderItem{*column->if_string(), direction_of(item)});
  }
  return out;
}

Result<Change> change_of(const json::Value& operation) {
  const json::Value* kind = operation.find("operation");
  const std::string* text = kind != nullptr ? kind->if_string() : nullptr;
  if (text == nullptr) return fail(ErrorKind::BadArgument, "operation is required");
  if (*text == "insert") return Change(InsertChange{insert_rows(operation)});
  if (*text == "update") return Change(update_entry(operation, nullptr));
  if (*text == "delete") return Change(row_filter(operation, operation.find("allow_all")));
  return fail(ErrorKind::BadArgument, "unsupported transaction operation " + *text);
}

}  // namespace

Result<TableName> table_args(const json::Value& arguments) {
  const json::Value* schema = arguments.find("schema");
  if (schema == nullptr || !schema->is_string()) return fail(ErrorKind::BadArgument, "schema is required");
  const json::Value* table = arguments.find("table");
  if (table == nullptr || !table->is_string()) return fail(ErrorKind::BadArgument, "table is required");
  return TableName{*schema->if_string(), *table->if_string()};
}

Result<InsertRows> insert_rows(const json::Value& arguments) {
  if (const json::Value* values = arguments.find("values"); values != nullptr) {
    const json::Object* row = values->if_object();
    if (row == nullptr) return fail(ErrorKind::BadArgument, "values must be object");
    return InsertRows{row};
  }
  const json::Value* rows = arguments.find("rows");
  const json::Array* items = rows != nullptr ? rows->if_array() : nullptr;
  if (items == nullptr) return fail(ErrorKind::BadArgument, "values or rows is required");
  InsertRows out;
  out.reserve(items->size());
  for (const auto& item : *items) {
    const json::Object* row = item.if_object();
    if (row == nullptr) return fail(ErrorKind::BadArgument, "each row must be object");
    out.push_back(row);
  }
  return out;
}

ListTablesArgs ListTablesArgs::read(const json::Value& arguments) {
  const json::Value* schema = arguments.find("schema");
  if (schema == nullptr || !schema->is_string()) return {};
  return ListTablesArgs{*schema->if_string()};
}

DescribeTableArgs DescribeTableArgs::read(const json::Value& arguments) {
  return DescribeTableArgs{table_args(arguments)};
}

SelectArgs SelectArgs::read(const json::Value& arguments) {
  SelectArgs args{table_args(arguments), std::nullopt, filters_arg(arguments),
                  read_order_by(arguments.find("order_by"))};
  if (const json::Value* columns = arguments.find("columns")) args.columns = column_names(*columns);
  args.limit = std::min(read_count(arguments.find("limit")).value_or(default_limit), max_limit);
  args.offset = read_count(arguments.find("offset")).value_or(0);
  return args;
}

InsertArgs InsertArgs::read(const json::Value& arguments) {
  return InsertArgs{table_args(arguments), insert_rows(arguments)};
}

UpdateArgs UpdateArgs::read(const json::Value& arguments) {
  UpdateArgs args{table_args(arguments), UpdateEntry{nullptr, {}}};
  const json::Value* updates = arguments.find("updates");
  if (updates == nullptr) {
    args.updates = update_entry(arguments, nullptr);
    return args;
  }
  const json::Array* entries = updates->if_array();
  if (entries == nullptr) {
    args.updates = Result<std::vector<UpdateEntry>>(fail(ErrorKind::BadArgument, "updates must be array"));
  } else if (entries->empty()) {
    args.updates = Result<std::vector<UpdateEntry>>(fail(ErrorKind::BadArgument, "updates cannot be empty"));
  } else {
    const json::Value* shared_allow_all = arguments.find("allow_all");
    std::vector<UpdateEntry> list;
    list.reserve(entries->size());
    for (const json::Value& entry : *entries) list.push_back(update_entry(entry, shared_allow_all));
    args.updates = Result<std::vector<UpdateEntry>>(std::move(list));
  }
  return args;
}

DeleteArgs DeleteArgs::read(const json::Value& arguments) {
  return DeleteArgs{table_args(arguments), row_filter(arguments, arguments.find("allow_all"))};
}

TransactionArgs TransactionArgs::read(const json::Value& arguments) {
  const json::Value* operations = arguments.find("operations");
  const json::Array* items = operations != nullptr ? operations->if_array() : nullptr;
  if (items == nullptr) return TransactionArgs{fail(ErrorKind::BadArgument, "operations must be array")};
  if (items->empty()) return TransactionArgs{fail(ErrorKind::BadArgument, "operations cannot be empty")};
  std::vector<TransactionOperation> list;
  list.reserve(items->size());
  for (const json::Value& operation : *items) {
    list.push_back(TransactionOperation{table_args(operation), change_of(operation)});
  }
  return TransactionArgs{std::move(list)};
}

}  // namespace mcp
