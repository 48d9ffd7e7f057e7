// How SQL is written for SQLite: the dialect of db/dialect.hpp.

#include <cstdint>
#include <string>

#include "db/dialect.hpp"
#include "db/sqlite/sqlite.hpp"
#include "db/sqlite/sqlite_column.hpp"

namespace db::sqlite {

namespace {

// A column of INTEGER affinity turns a REAL into an integer only when that
// loses nothing, and keeps any other REAL as it is; its value then reads back
// as a different number. So a number bound for such a column must be an
// integer of the 64-bit range whose double form (the binding of a number
// written with a fraction or an exponent) is that integer exactly.
bool integer_holds(const json::Number& n) {
  if (json::as_int64(n)) return true;
  std::string_view t = n.text;
  bool negative = false;
  if (!t.empty() && t.front() == '-') {
    negative = true;
    t.remove_prefix(1);
  }
  std::string digits;
  long long exponent = 0;
  std::size_t i = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) digits.push_back(t[i]);
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      digits.push_back(t[i]);
      --exponent;
    }
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) exp_negative = t[i++] == '-';
    long long e = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      if (e < 100'000) e = e * 10 + (t[i] - '0');
    }
    exponent += exp_negative ? -e : e;
  }
  const std::size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) return true;  // zero, however it is written
  digits.erase(0, lead);
  while (digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  if (exponent < 0) return false;  // a fraction remains
  if (static_cast<long long>(digits.size()) + exponent > 19) return false;
  // At most 19 digits: below 10^19, within unsigned 64 bits.
  std::uint64_t value = 0;
  for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
  for (long long k = 0; k < exponent; ++k) value *= 10;
  const std::uint64_t limit = (std::uint64_t{1} << 63) - (negative ? 0 : 1);
  if (value > limit) return false;
  const auto d = json::as_double(n);
  if (!d) return false;
  const double magnitude = negative ? -*d : *d;
  return magnitude >= 0 && magnitude < 0x1p64 && static_cast<std::uint64_t>(magnitude) == value &&
         static_cast<double>(static_cast<std::uint64_t>(magnitude)) == magnitude;
}

class SqliteDialect final : public Dialect {
 public:
  SqliteDialect() noexcept : Dialect({'"', "TEXT", "", " RETURNING *"}) {}

  // The column's rule is read only for numbers: other values pass as they
  // are, and a BOOLEAN column reads any number as true or false.
  Result<void> check_stored(const ColumnInfo& column, const json::Value& value) const override {
    const json::Number* n = value.if_number();
    if (n == nullptr || !sqlite::column_rule(column.data_type).integer() || integer_holds(*n)) {
      return {};
    }
    return fail("integer column " + column.name + " cannot hold the number " + n->text +
                " exactly");
  }

  // The CAST gives the value the storage class the decoder reads for the
  // column's declared type (sqlite_column.hpp holds that one rule).
  void append_select_column(std::string& out, const ColumnInfo& column) const override {
    out += "CAST(";
    append_ident(out, column.name);
    out += " AS ";
    out += sqlite::column_rule(column.data_type).cast_word();
    out += ") AS ";
    append_ident(out, column.name);
  }
};

}  // namespace

const Dialect& dialect() noexcept {
  static const SqliteDialect rules;
  return rules;
}

}  // namespace db::sqlite
