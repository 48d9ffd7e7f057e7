#pragma once

// A row sink that keeps each row as a JSON object, for tests that look at
// the values a backend wrote rather than at the text of an answer.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/row_sink.hpp"
#include "json/value.hpp"

namespace support {

class ValueRows final : public db::RowSink {
 public:
  void columns(const std::vector<std::string_view>& names) override {
    names_.assign(names.begin(), names.end());
  }
  void begin_row() override {
    row_ = json::Object();
    row_.reserve(names_.size());
  }
  void member(std::size_t k) override { member_ = k; }
  void null() override { put(json::Value(nullptr)); }
  void boolean(bool b) override { put(json::Value(b)); }
  void integer(std::int64_t n) override { put(json::Value(n)); }
  void number(std::string_view text) override { put(json::Value::number(std::string(text))); }
  void real(double d) override { put(json::Value::from_double(d)); }
  void string(std::string_view utf8) override { put(json::Value(utf8)); }
  bool document(std::string_view text, std::size_t max_depth) override {
    auto parsed = parse(text, max_depth);
    if (!parsed) return false;
    put(std::move(*parsed));
    return true;
  }
  void end_row() override { rows_.emplace_back(std::move(row_)); }
  bool row_document(std::string_view text, std::size_t max_depth) override {
    auto parsed = parse(text, max_depth);
    if (!parsed) return false;
    rows_.push_back(std::move(*parsed));
    return true;
  }
  void restart() override { rows_.clear(); }

  std::vector<json::Value>& rows() noexcept { return rows_; }

 private:
  static std::expected<json::Value, json::ParseError> parse(std::string_view text,
                                                            std::size_t max_depth) {
    json::ParseOptions options;
    options.max_depth = max_depth;
    return json::parse(text, options);
  }
  // Members come in key order, each once.
  void put(json::Value v) { row_.append(names_[member_], std::move(v)); }

  std::vector<std::string> names_;
  std::vector<json::Value> rows_;
  json::Object row_;
  std::size_t member_ = 0;
};

}  // namespace support
