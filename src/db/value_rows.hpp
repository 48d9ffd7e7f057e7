#pragma once

// Rows taken as JSON values, one object per row: for results that are kept
// as values (the rows an insert returns).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "db/row_sink.hpp"
#include "json/value.hpp"

namespace db {

class ValueRows final : public RowSink {
 public:
  void columns(const std::vector<std::string_view>& names) override;
  void begin_row() override;
  void member(std::size_t k) override;
  void null() override;
  void boolean(bool b) override;
  void integer(std::int64_t n) override;
  void number(std::string_view text) override;
  void real(double d) override;
  void string(std::string_view utf8) override;
  bool document(std::string_view text, std::size_t max_depth) override;
  void end_row() override;

  std::vector<json::Value>& rows() noexcept { return rows_; }

 private:
  void put(json::Value v);

  std::vector<std::string> names_;
  std::vector<json::Value> rows_;
  json::Object row_;
  std::size_t member_ = 0;
};

}  // namespace db
