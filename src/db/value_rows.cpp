#include "db/value_rows.hpp"

namespace db {

void ValueRows::columns(const std::vector<std::string_view>& names) {
  names_.assign(names.begin(), names.end());
}

void ValueRows::begin_row() {
  row_ = json::Object();
  row_.reserve(names_.size());
}

void ValueRows::member(std::size_t k) { member_ = k; }

// Members come in key order, each once.
void ValueRows::put(json::Value v) { row_.append(names_[member_], std::move(v)); }

void ValueRows::null() { put(json::Value(nullptr)); }
void ValueRows::boolean(bool b) { put(json::Value(b)); }
void ValueRows::integer(std::int64_t n) { put(json::Value(n)); }
void ValueRows::number(std::string_view text) { put(json::Value::number(std::string(text))); }
void ValueRows::real(double d) { put(json::Value::from_double(d)); }
void ValueRows::string(std::string_view utf8) { put(json::Value(utf8)); }

bool ValueRows::document(std::string_view text, std::size_t max_depth) {
  json::ParseOptions options;
  options.max_depth = max_depth;
  auto parsed = json::parse(text, options);
  if (!parsed) return false;
  put(std::move(*parsed));
  return true;
}

void ValueRows::end_row() { rows_.emplace_back(std::move(row_)); }

}  // namespace db
