// Values into SQLite and back: JSON values bound by their kind, result
// columns read by the rule of their declared type (db/sqlite/sqlite_column.hpp), and
// the rows an INSERT returns read as a SELECT of the same values reads them.

#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <string>

#include "db/sqlite/sqlite_connection.hpp"
#include "text/number.hpp"
#include "text/utf8.hpp"

namespace db::sqlite {

namespace {

// The base64 text of `size` bytes at `data`, made in `scratch` (reused from
// value to value) and valid until its next use.
std::string_view base64(std::string& scratch, const void* data, std::size_t size) {
  constexpr int variant = sodium_base64_VARIANT_ORIGINAL;
  scratch.resize(sodium_base64_ENCODED_LEN(size, variant));
  sodium_bin2base64(scratch.data(), scratch.size(), static_cast<const unsigned char*>(data), size,
                    variant);
  // without the encoder's terminating NUL
  return std::string_view(scratch).substr(0, scratch.size() - 1);
}

// One column of the current row, read the way the column's rule asks for
// and handed to `out`; a
// value whose storage class does not suit the read gives null (or, for text,
// the empty string). A BLOB's base64 text goes through `scratch`.
void read_column(RowSink& out, std::string& scratch, sqlite3_stmt* stmt, int i, int count,
                 ColumnRule rule) {
  const bool present = i < count;
  const int storage = present ? sqlite3_column_type(stmt, i) : SQLITE_NULL;
  if (present && storage == SQLITE_NULL) return out.null();
  switch (rule.decode) {
    case Decode::Bool:
      if (storage != SQLITE_INTEGER) return out.null();
      return out.boolean(sqlite3_column_int64(stmt, i) != 0);
    case Decode::Integer:
      if (storage != SQLITE_INTEGER) return out.null();
      return out.integer(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
    case Decode::Double:
      if (storage != SQLITE_FLOAT) return out.null();
      return out.real(sqlite3_column_double(stmt, i));
    case Decode::Bytes: {
      if (storage != SQLITE_BLOB && storage != SQLITE_TEXT) return out.null();
      const void* data =
          storage == SQLITE_BLOB ? sqlite3_column_blob(stmt, i) : sqlite3_column_text(stmt, i);
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
      return out.string(base64(scratch, data, size));
    }
    case Decode::Text: {
      std::string_view text;
      if (storage == SQLITE_TEXT) {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        if (data != nullptr)
          text = std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
        if (!text::is_utf8(text)) text = {};
      }
      if (rule.json) {
        if (out.document(text, json::ParseOptions().max_depth)) return;
      }
      return out.string(text);
    }
  }
  out.null();
}

}  // namespace

Result<void> bind_value(sqlite3_stmt* stmt, int index, const json::Value& value) {
  return std::visit(
      overloaded{
          [&](std::nullptr_t) -> Result<void> {
            sqlite3_bind_null(stmt, index);
            return {};
          },
          [&](bool b) -> Result<void> {
            sqlite3_bind_int(stmt, index, b ? 1 : 0);
            return {};
          },
          [&](const json::Number& n) -> Result<void> {
            if (auto i = json::as_int64(n)) {
              sqlite3_bind_int64(stmt, index, *i);
              return {};
            }
            if (json::as_uint64(n)) {
              return fail("integer " + n.text +
                          " is out of range for SQLite (it has no unsigned 64-bit integers)");
            }
            if (auto d = json::as_double(n)) {
              sqlite3_bind_double(stmt, index, *d);
              return {};
            }
            return fail("number " + n.text + " is out of range for a double");
          },
          [&](const std::string& s) -> Result<void> {
            sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            return {};
          },
          [&](const auto&) -> Result<void> {
            // Arrays and objects travel as their compact JSON text.
            const std::string text = json::write(value);
            sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                SQLITE_UTF8);
            return {};
          }},
      value.storage());
}

void write_row(const RowLayout<ColumnRule>& layout, sqlite3_stmt* stmt, RowSink& out,
               std::string& scratch) {
  const int count = sqlite3_column_count(stmt);
  layout.write_row(out, [&](int column, ColumnRule rule) {
    read_column(out, scratch, stmt, column, count, rule);
  });
}

// The rows of an INSERT ... RETURNING *, reported as a SELECT of the same
// stored values reports them. RETURNING gives the stored values with their
// own storage classes (an integer in a DECIMAL column, a BLOB in a TEXT
// column), which the reads by declared type would turn into null or "".
// Each row is therefore passed through the conversions the select list
// applies: "SELECT CAST(?1 AS {word}),..." with the returned values bound.
//
// Each column of the table entry takes the returned column of its name: a
// generated column, which the entry does not list, is returned among the
// others, and a column another client dropped or renamed since the catalog
// was read is not returned at all (it is left out of the row) while the
// ones after it are. The names and types are the entry's, as in a select.
namespace {

std::string_view returned_name(sqlite3_stmt* stmt, int i) {
  const char* name = sqlite3_column_name(stmt, i);
  return name ? name : "";
}

}  // namespace

Connection::InsertedShape::InsertedShape(const TableInfo& t, sqlite3_stmt* stmt)
    : table(t),
      returned([&] {
        std::vector<std::string> out;
        const int count = sqlite3_column_count(stmt);
        out.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) out.emplace_back(returned_name(stmt, i));
        return out;
      }()),
      names([&] {
        // `sources` is made before `names` and filled beside it.
        std::vector<std::string> out;
        for (const auto& c : table.columns) {
          const auto at = std::find(returned.begin(), returned.end(), c.name);
          if (at == returned.end()) continue;
          out.push_back(c.name);
          sources.push_back(static_cast<int>(at - returned.begin()));
        }
        return out;
      }()),
      layout(table, names, &rule_of) {
  if (names.empty()) return;
  cast_sql.reserve(8 + names.size() * 24);
  cast_sql = "SELECT ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) cast_sql += ',';
    cast_sql += "CAST(?";
    text::append_number(cast_sql, i + 1);
    cast_sql += " AS ";
    cast_sql += column_rule(table.column(names[i])->data_type).cast_word();
    cast_sql += ')';
  }
}

bool Connection::InsertedShape::fits(const TableInfo& t, sqlite3_stmt* stmt) const {
  if (static_cast<std::size_t>(sqlite3_column_count(stmt)) != returned.size()) return false;
  for (std::size_t i = 0; i < returned.size(); ++i) {
    if (returned_name(stmt, static_cast<int>(i)) != returned[i]) return false;
  }
  return table == t;
}

Result<MutationResult> Connection::read_inserted(sqlite3_stmt* stmt, const TableInfo& table,
                                                 RowSink& rows) {
  MutationResult result;
  if (!stmt) return result;
  // The shape and its cast statement, prepared before the INSERT runs; the
  // INSERT statement itself was just used, so making room in the cache never
  // finalizes it. The shape is held while the rows are read.
  std::optional<Active> cast;
  const auto shape_now = [&]() -> Result<const InsertedShape*> {
    if (!inserted_ || !inserted_->fits(table, stmt)) {
      inserted_ = std::make_unique<const InsertedShape>(table, stmt);
    }
    cast.reset();
    if (!inserted_->cast_sql.empty()) {
      auto prepared = prepare(inserted_->cast_sql);
      if (!prepared) return std::unexpected(std::move(prepared.error()));
      cast.emplace(std::move(*prepared));
    }
    return inserted_.get();
  };
  auto shape = shape_now();
  if (!shape) return std::unexpected(std::move(shape.error()));
  (*shape)->layout.declare(rows);
  std::string scratch;
  int rc;
  bool first = true;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    // A statement kept from before another client changed the table is
    // prepared again by its first step, and may return other columns.
    if (first && !(*shape)->fits(table, stmt)) {
      shape = shape_now();
      if (!shape) return std::unexpected(std::move(shape.error()));
      (*shape)->layout.declare(rows);
    }
    first = false;
    ++result.rows_affected;
    if (!cast) {
      write_row((*shape)->layout, stmt, rows, scratch);
      continue;
    }
    sqlite3_stmt* c = cast->get();
    sqlite3_reset(c);
    const std::vector<int>& sources = (*shape)->sources;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      sqlite3_bind_value(c, static_cast<int>(i + 1), sqlite3_column_value(stmt, sources[i]));
    }
    if (sqlite3_step(c) != SQLITE_ROW) return std::unexpected(database_error(db()));
    write_row((*shape)->layout, c, rows, scratch);
  }
  if (rc != SQLITE_DONE) return std::unexpected(database_error(db()));
  return result;
}

}  // namespace db::sqlite
