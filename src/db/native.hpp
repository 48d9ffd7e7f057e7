#pragma once

// Columns selected in the server's own text form instead of wrapped in its
// JSON. Only types whose text turns into exactly the JSON value the wrapper
// gives are read this way; which ones, each backend decides from the column's
// catalog entry (postgres::read_of, mysql::read_of), and both its select list
// and its row reader ask that one function, so they always agree.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/row_sink.hpp"
#include "json/value.hpp"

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

// Whether the select list names the column bare, without the JSON wrapper.
constexpr bool selected_bare(Read read) noexcept { return read != Read::Json; }

namespace detail {
bool special_float(std::string_view text) noexcept;
}  // namespace detail

// Hands the JSON value of `text`, one non-null value read as `read`, to
// `out`; documents nest at most `max_depth` levels (deeper ones read as
// null, as do texts that are not JSON).
void put_value(Read read, std::string_view text, RowSink& out,
               std::size_t max_depth = json::ParseOptions().max_depth);

}  // namespace db
