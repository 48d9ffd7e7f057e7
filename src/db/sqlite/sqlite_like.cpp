// LIKE as SQLite's own operator matches (ASCII letters of either case alike,
// "%" and "_" as wildcards, text read as SQLite reads UTF-8), installed in
// its place on every connection so that a stopped read stops inside a match
// too: the library's matcher never looks at an interrupt, and one match of
// a long pattern against a long value can take seconds.

#include <sqlite3.h>

#include <atomic>
#include <cstdint>

#include "db/sqlite/sqlite_connection.hpp"

namespace db::sqlite {

namespace {

using Byte = unsigned char;

// The value bits of a leading byte from 0xc0 up, as SQLite takes them.
std::uint32_t lead_bits(std::uint32_t byte) {
  const std::uint32_t i = byte - 0xc0;
  if (i < 32) return i;
  if (i < 48) return i - 32;
  if (i < 56) return i - 48;
  if (i < 60) return i - 56;
  if (i < 62) return i - 60;
  return 0;
}

// The next character of `z`, read as SQLite reads UTF-8: a leading byte
// takes every continuation byte after it, and a value that no UTF-8
// sequence may hold reads as U+FFFD. A stray continuation byte is a
// character of its own.
[[gnu::noinline]] std::uint32_t read_multibyte(const Byte*& z) {
  std::uint32_t c = *z++;
  if (c >= 0xc0) {
    c = lead_bits(c);
    while ((*z & 0xc0) == 0x80) c = (c << 6) + (0x3f & *z++);
    if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
  }
  return c;
}
// ASCII, by far the most common, without a call.
inline std::uint32_t read_char(const Byte*& z) { return *z < 0x80 ? *z++ : read_multibyte(z); }

std::uint32_t ascii_lower(std::uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
std::uint32_t ascii_upper(std::uint32_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

// No match here and none further on either: the pattern's fixed part after
// a "%" is nowhere in the rest of the text, so an earlier "%" that tries a
// later start cannot match either. This keeps a pattern of many "%" from
// trying every way of placing them.
enum class Compare { match, no_match, no_match_further, stopped };

Compare compare(const Byte* pattern, const Byte* text, const std::atomic<bool>& stop) {
  std::uint32_t c;
  while ((c = read_char(pattern)) != 0) {
    if (c == '%') {
      // each "_" right after the "%" takes one character
      while ((c = read_char(pattern)) == '%' || c == '_') {
        if (c == '_' && read_char(text) == 0) return Compare::no_match_further;
      }
      if (c == 0) return Compare::match;
      // try the rest of the pattern after each character that matches the
      // one past the "%"; the stop is looked at before each try
      if (c < 0x80) {
        const Byte upper = static_cast<Byte>(ascii_upper(c));
        const Byte lower = static_cast<Byte>(ascii_lower(c));
        for (;;) {
          while (*text != 0 && *text != upper && *text != lower) ++text;
          if (*text == 0) break;
          ++text;
          if (stop.load(std::memory_order_relaxed)) return Compare::stopped;
          const Compare rest = compare(pattern, text, stop);
          if (rest != Compare::no_match) return rest;
        }
      } else {
        std::uint32_t c2;
        while ((c2 = read_char(text)) != 0) {
          if (c2 != c) continue;
          if (stop.load(std::memory_order_relaxed)) return Compare::stopped;
          const Compare rest = compare(pattern, text, stop);
          if (rest != Compare::no_match) return rest;
        }
      }
      return Compare::no_match_further;
    }
    const std::uint32_t c2 = read_char(text);
    if (c == c2) continue;
    if (c < 0x80 && c2 < 0x80 && ascii_lower(c) == ascii_lower(c2)) continue;
    if (c == '_' && c2 != 0) continue;
    return Compare::no_match;
  }
  return *text == 0 ? Compare::match : Compare::no_match;
}

struct LikeSettings {
  const std::atomic<bool>* stop;
  bool blobs_never_match;  // how the library was built
};

// like(pattern, text): "text LIKE pattern".
void like_function(sqlite3_context* context, int, sqlite3_value** argv) {
  const auto* settings = static_cast<const LikeSettings*>(sqlite3_user_data(context));
  if (settings->blobs_never_match &&
      (sqlite3_value_type(argv[0]) == SQLITE_BLOB || sqlite3_value_type(argv[1]) == SQLITE_BLOB)) {
    sqlite3_result_int(context, 0);
    return;
  }
  sqlite3* db = sqlite3_context_db_handle(context);
  if (sqlite3_value_bytes(argv[0]) > sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
    sqlite3_result_error(context, "LIKE or GLOB pattern too complex", -1);
    return;
  }
  const Byte* pattern = sqlite3_value_text(argv[0]);
  const Byte* text = sqlite3_value_text(argv[1]);
  if (pattern == nullptr || text == nullptr) return;  // NULL
  switch (compare(pattern, text, *settings->stop)) {
    case Compare::match: sqlite3_result_int(context, 1); break;
    case Compare::stopped: sqlite3_result_error_code(context, SQLITE_INTERRUPT); break;
    default: sqlite3_result_int(context, 0); break;
  }
}

void free_settings(void* settings) { delete static_cast<LikeSettings*>(settings); }

}  // namespace

LikeResult like(std::string_view pattern, std::string_view text, const std::atomic<bool>& stop) {
  const std::string p(pattern), t(text);
  switch (compare(reinterpret_cast<const Byte*>(p.c_str()),
                  reinterpret_cast<const Byte*>(t.c_str()), stop)) {
    case Compare::match: return LikeResult::match;
    case Compare::stopped: return LikeResult::stopped;
    default: return LikeResult::no_match;
  }
}

bool install_like(sqlite3* db, const std::atomic<bool>& stop) {
  auto* settings =
      new LikeSettings{&stop, sqlite3_compileoption_used("LIKE_DOESNT_MATCH_BLOBS") != 0};
  // On failure the library frees the settings itself.
  return sqlite3_create_function_v2(db, "like", 2,
                                    SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, settings,
                                    like_function, nullptr, nullptr, free_settings) == SQLITE_OK;
}

}  // namespace db::sqlite
