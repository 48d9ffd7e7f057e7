#pragma once

// Columns selected in the server's own text form instead of wrapped in its
// JSON. Only types whose text turns into exactly the JSON value the wrapper
// gives are read this way. Each backend keeps one table of type rules
// (postgres::type_rules, mysql::type_rules): a row per catalog type name says
// how its columns are selected and which wire types they may arrive as, each
// with how its text is read. The select list and the row reader both ask that
// table, so they always agree.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "db/row_sink.hpp"
#include "json/value.hpp"
#include "text/ascii.hpp"

namespace db {

// How one selected column arrives and becomes JSON.
enum class Read : std::uint8_t {
  Json,      // wrapped in the server's JSON; its text is parsed
  Document,  // selected as it is, its text already the wrapper's JSON
  Integer,   // decimal digits, a number as written
  Decimal,   // exact decimal, a number as written; NaN and ±Infinity are strings
  Float,     // binary float: NaN and ±Infinity are strings, exponent forms are
             // written out in full (as a PostgreSQL numeric prints them)
  Boolean,   // "t" or "f"
  Text,      // a string; bytes that are not UTF-8 give null, as the JSON text
             // holding them would not parse
};

// One wire type, as the server reports a result column's type, with how a
// bare column's text is read when it arrives as that type.
template <class Wire>
struct WireRead {
  Wire wire{};
  Read read = Read::Text;
};

// The wire types a bare column of one catalog type may arrive as (at most
// two); none for a column selected in the wrapper.
template <class Wire>
class Arrivals {
 public:
  static constexpr std::size_t capacity = 2;

  constexpr Arrivals() = default;
  constexpr Arrivals(std::initializer_list<WireRead<Wire>> list) {
    for (const WireRead<Wire>& item : list) items_.at(size_++) = item;
  }

  constexpr bool empty() const noexcept { return size_ == 0; }
  constexpr const WireRead<Wire>* begin() const noexcept { return items_.data(); }
  constexpr const WireRead<Wire>* end() const noexcept { return items_.data() + size_; }

 private:
  std::array<WireRead<Wire>, capacity> items_{};
  std::size_t size_ = 0;
};

// The wrap of a backend whose wrapper takes every column as it is
// (PostgreSQL's to_jsonb).
struct PlainWrap {};

// How the columns of one catalog type are selected and read: bare when the
// row lists wire types, each with its read; otherwise in the server's JSON
// wrapper, the value going into it as `wrap` says.
template <class Wire, class Wrap = PlainWrap>
struct TypeRule {
  std::string_view type;
  Arrivals<Wire> arrives{};
  Wrap wrap{};

  constexpr bool bare() const noexcept { return !arrives.empty(); }
};

// One backend's type rules, looked up by the catalog's type name (exactly,
// or with ASCII case folded).
template <class Wire, class Wrap = PlainWrap>
class TypeRules {
 public:
  using Rule = TypeRule<Wire, Wrap>;
  enum class Names : std::uint8_t { Exact, CaseBlind };

  constexpr TypeRules(std::span<const Rule> rows, Names names) noexcept
      : rows_(rows), names_(names) {}

  std::span<const Rule> rows() const noexcept { return rows_; }

  // The row of catalog type `type`; null when the table has none, and such
  // a column is selected in the plain wrapper.
  const Rule* find(std::string_view type) const noexcept {
    for (const Rule& rule : rows_) {
      if (names_ == Names::Exact ? rule.type == type : text::iequals(rule.type, type)) {
        return &rule;
      }
    }
    return nullptr;
  }

  // How a column selected by `rule` (null: in the wrapper) is read when the
  // server reports `wire`. A wrapped column is parsed as the wrapper's JSON.
  // A bare column is read as its row says for a wire type the row lists;
  // a wire type it does not list (the column's type changed since the
  // catalog was read) is read as the table reads that wire type anywhere
  // (arrived_as), so the column still comes back as its JSON would.
  Read read(const Rule* rule, const Wire& wire) const noexcept {
    if (rule == nullptr || !rule->bare()) return Read::Json;
    for (const WireRead<Wire>& item : rule->arrives) {
      if (item.wire == wire) return item.read;
    }
    return arrived_as(wire);
  }

  // How a bare column's text is read when it arrives as `wire`, whatever
  // its catalog type: as the first row that lists `wire` reads it, and as a
  // string of its text when no row does.
  Read arrived_as(const Wire& wire) const noexcept {
    for (const Rule& rule : rows_) {
      for (const WireRead<Wire>& item : rule.arrives) {
        if (item.wire == wire) return item.read;
      }
    }
    return Read::Text;
  }

 private:
  std::span<const Rule> rows_;
  Names names_;
};

namespace detail {
bool special_float(std::string_view text) noexcept;
}  // namespace detail

// Hands the JSON value of `text`, one non-null value read as `read`, to
// `out`; documents nest at most `max_depth` levels (deeper ones read as
// null, as do texts that are not JSON).
void put_value(Read read, std::string_view text, RowSink& out,
               std::size_t max_depth = json::ParseOptions().max_depth);

}  // namespace db
