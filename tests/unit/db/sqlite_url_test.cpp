/*
 * Checks how db::sqlite::parse_url turns a sqlite: URL into a filename, open flags and a memory
 * flag, or into an error message. No database is opened; the tests only compare the parsed values.
 * File URLs and rejected URLs are run through tables of cases, while in-memory URLs share one set
 * of expectations because their filenames are generated. A failed ASSERT ends its whole test, so
 * later rows do not run, whereas a failed EXPECT lets the loop go on.
 */
#include "db/sqlite/sqlite_url.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <string_view>

namespace {

// Expected in the flags of every accepted URL. SQLITE_OPEN_URI is what lets SQLite read the
// generated "file:/...?vfs=memdb" names as URIs, and SQLITE_OPEN_NOMUTEX means a connection must
// not be used by two threads at once.
constexpr int base = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
// SQLite creates a missing file only when SQLITE_OPEN_CREATE is set, so a URL without a mode,
// which expects READWRITE alone, must name an existing database.
constexpr int create = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

TEST(sqlite_url, reads_path_and_mode) {
  struct Case {
    std::string_view name, url, filename;
    int flags;
  };
  // Escapes are decoded in option names and values too: "m%6Fde=r%6F" reads as "mode=ro" and so
  // expects READONLY.
  const Case cases[] = {
      {"plain_path", "sqlite:data.db", "data.db", base | SQLITE_OPEN_READWRITE},
      {"absolute_path", "sqlite:/var/x.db", "/var/x.db", base | SQLITE_OPEN_READWRITE},
      {"slashes", "sqlite:///var/x.db", "/var/x.db", base | SQLITE_OPEN_READWRITE},
      {"read_only", "sqlite:x.db?mode=ro", "x.db", base | SQLITE_OPEN_READONLY},
      {"read_write", "sqlite:x.db?mode=rw", "x.db", base | SQLITE_OPEN_READWRITE},
      {"create", "sqlite:x.db?mode=rwc", "x.db", base | create},
      {"percent_decoded_path", "sqlite:with%20space.db", "with space.db",
       base | SQLITE_OPEN_READWRITE},
      {"plus_is_not_a_space", "sqlite:a+b.db", "a+b.db", base | SQLITE_OPEN_READWRITE},
      {"percent_decoded_query", "sqlite:x.db?m%6Fde=r%6F", "x.db", base | SQLITE_OPEN_READONLY},
      {"plus_in_path_and_query", "sqlite:a+b%2Bc.db?mode=%72o", "a+b+c.db",
       base | SQLITE_OPEN_READONLY},
      {"empty_pairs_skipped", "sqlite:x.db?&mode=ro&", "x.db", base | SQLITE_OPEN_READONLY},
      {"last_mode_wins", "sqlite:x.db?mode=ro&mode=rwc", "x.db", base | create},
      // with URI names on, "file:" would make the path a URI
      {"file_prefix_kept_a_path", "sqlite:file:x.db", "./file:x.db", base | SQLITE_OPEN_READWRITE},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto t = db::sqlite::parse_url(tc.url);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->filename, tc.filename);
    // Compares the whole mask, so an extra flag fails as surely as a missing one.
    EXPECT_EQ(t->flags, tc.flags);
    EXPECT_FALSE(t->memory);
  }
}

TEST(sqlite_url, memory_databases_get_a_name_of_their_own) {
  const std::string_view urls[] = {
      "sqlite::memory:", "sqlite://:memory:", "sqlite:x.db?mode=memory", "sqlite::memory:?mode=ro"};
  std::string previous;
  for (std::string_view url : urls) {
    SCOPED_TRACE(url);
    auto t = db::sqlite::parse_url(url);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_TRUE(t->memory);
    // Holds for the "?mode=ro" URL as well: a memory database is expected to be writable whatever
    // mode is asked for.
    EXPECT_EQ(t->flags, base | create);
    // The slash after "file:" matters: SQLite's memdb shares a database between connections of one
    // process only if its name starts with "/".
    EXPECT_TRUE(t->filename.starts_with("file:/quarrow-")) << t->filename;
    EXPECT_TRUE(t->filename.ends_with("?vfs=memdb")) << t->filename;
    // Compares neighbours only; a name that came back after a different one would pass.
    EXPECT_NE(t->filename, previous);  // each pool its own database
    previous = t->filename;
  }
}

TEST(sqlite_url, refuses_what_it_cannot_open) {
  struct Case {
    std::string_view name, url, error;
  };
  // An escape needs two hex digits: "%2." fails at the dot, and "%cr" in the user-info row fails
  // at the "r".
  const Case cases[] = {
      {"no_path", "sqlite:", "invalid sqlite URL: no database file named"},
      {"only_slashes", "sqlite://", "invalid sqlite URL: no database file named"},
      {"only_query", "sqlite:?mode=rw", "invalid sqlite URL: no database file named"},
      {"nul_in_path", "sqlite:a%00b.db", "invalid sqlite URL: NUL in the file name"},
      {"short_escape", "sqlite:a%2.db",
       "invalid sqlite URL: bad percent-encoding in the file name"},
      {"escape_at_end", "sqlite:a%", "invalid sqlite URL: bad percent-encoding in the file name"},
      {"not_hex", "sqlite:a%zz", "invalid sqlite URL: bad percent-encoding in the file name"},
      {"bad_escape_in_query", "sqlite:x.db?mode=r%w",
       "invalid sqlite URL: bad percent-encoding in the options"},
      {"unknown_mode", "sqlite:x.db?mode=rwx", "invalid sqlite URL: unknown mode rwx"},
      // a plus is not a space
      {"plus_in_mode", "sqlite:x.db?mode=r+o", "invalid sqlite URL: unknown mode r+o"},
      {"empty_mode", "sqlite:x.db?mode", "invalid sqlite URL: unknown mode "},
      {"unknown_parameter", "sqlite:x.db?cache=shared",
       "invalid sqlite URL: unknown parameter cache"},
      // an option's value is not repeated, nor anything of the user-info
      {"password_option", "sqlite:x.db?password=s3cret",
       "invalid sqlite URL: unknown parameter password"},
      {"user_info", "sqlite://app:s3%cret@/x.db",
       "invalid sqlite URL: bad percent-encoding in the file name"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto t = db::sqlite::parse_url(tc.url);
    // The streamed filename is evaluated only if the assertion fails, that is, when a result
    // exists to read it from.
    ASSERT_FALSE(t) << t->filename;
    EXPECT_EQ(t.error().message, tc.error);
  }
}

}  // namespace
