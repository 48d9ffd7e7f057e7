#pragma once

// The ".env" loader: NAME=value pairs put into the process environment
// without overriding variables that are already set.
//
// Syntax, one pair per line:
//   # comment                 blank lines and lines starting with # are skipped
//   export NAME=value         an optional "export " prefix
//   NAME=value # note         unquoted: a # after whitespace starts a comment,
//                             surrounding whitespace is trimmed
//   NAME='literal $text'      single quotes: taken literally, may span lines
//   NAME="a\n${OTHER} $X"     double quotes: \\ \" \n \r \t \$ escapes, may span lines
// $NAME and ${NAME} are replaced by the variable's current value (empty when
// unset) in unquoted and double-quoted values. Names are letters, digits,
// "_" and ".".

#include <filesystem>
#include <optional>
#include <string_view>

namespace config {

// The first regular file named ".env" in `start` or one of its parents.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start);

// Applies the pairs of `text` in order and stops at the first line that does
// not parse; the pairs before it stay applied. Returns false when it stopped
// early.
bool apply_dotenv(std::string_view text);

// Finds ".env" from the current directory upwards and applies it. Every
// failure (no file, unreadable file, bad line) is ignored.
void load_dotenv() noexcept;

}  // namespace config
