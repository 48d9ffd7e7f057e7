#include "config/dotenv.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace config {
namespace {

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}
bool is_var_char(char c) { return is_name_char(c) && c != '.'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // Parses and applies every pair; false at the first bad line.
  bool run() {
    while (pos_ < s_.size()) {
      skip_blanks();
      if (at_line_end()) {
        skip_line_end();
        continue;
      }
      if (peek() == '#') {
        skip_to_line_end();
        continue;
      }
      if (!pair()) return false;
    }
    return true;
  }

 private:
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool at_end() const { return pos_ >= s_.size(); }
  bool at_line_end() const { return at_end() || s_[pos_] == '\n' || s_[pos_] == '\r'; }
  void skip_blanks() {
    while (!at_end() && is_blank(s_[pos_])) ++pos_;
  }
  void skip_line_end() {
    if (peek() == '\r') ++pos_;
    if (peek() == '\n') ++pos_;
  }
  void skip_to_line_end() {
    while (!at_line_end()) ++pos_;
    skip_line_end();
  }

  bool pair() {
    // "export" is a prefix only when blanks and a name follow it
    if (s_.substr(pos_).starts_with("export") && pos_ + 6 < s_.size() && is_blank(s_[pos_ + 6])) {
      pos_ += 6;
      skip_blanks();
    }
    const std::size_t start = pos_;
    while (!at_end() && is_name_char(s_[pos_])) ++pos_;
    if (pos_ == start) return false;
    std::string name(s_.substr(start, pos_ - start));
    skip_blanks();
    if (peek() != '=') return false;
    ++pos_;
    skip_blanks();
    std::string value;
    if (!this->value(value)) return false;
    if (std::getenv(name.c_str()) == nullptr) ::setenv(name.c_str(), value.c_str(), 0);
    return true;
  }

  bool value(std::string& out) {
    const char q = peek();
    if (q == '\'' || q == '"') {
      ++pos_;
      if (!(q == '\'' ? single_quoted(out) : double_quoted(out))) return false;
      // only blanks and a comment may follow the closing quote
      skip_blanks();
      if (peek() == '#') {
        skip_to_line_end();
        return true;
      }
      if (!at_line_end()) return false;
      skip_line_end();
      return true;
    }
    return unquoted(out);
  }

  bool single_quoted(std::string& out) {
    while (!at_end()) {
      const char c = s_[pos_++];
      if (c == '\'') return true;
      out.push_back(c);
    }
    return false;  // unterminated
  }

  bool double_quoted(std::string& out) {
    while (!at_end()) {
      const char c = s_[pos_++];
      if (c == '"') return true;
      if (c == '\\' && !at_end()) {
        const char e = s_[pos_++];
        switch (e) {
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case '\\':
          case '"':
          case '$':
          case '\'': out.push_back(e); break;
          default: out.push_back('\\'); out.push_back(e);
        }
        continue;
      }
      if (c == '$') {
        if (!substitute(out)) return false;
        continue;
      }
      out.push_back(c);
    }
    return false;  // unterminated
  }

  bool unquoted(std::string& out) {
    while (!at_line_end()) {
      const char c = s_[pos_];
      if (c == '#' && (out.empty() || is_blank(out.back()))) {
        skip_to_line_end();
        break;
      }
      ++pos_;
      if (c == '$') {
        if (!substitute(out)) return false;
        continue;
      }
      out.push_back(c);
    }
    skip_line_end();
    while (!out.empty() && is_blank(out.back())) out.pop_back();
    return true;
  }

  // After a "$": appends the named variable's value, or the "$" itself when
  // no name follows. False for an unterminated "${".
  bool substitute(std::string& out) {
    std::string name;
    if (peek() == '{') {
      const std::size_t close = s_.find('}', pos_);
      if (close == std::string_view::npos) return false;
      name = std::string(s_.substr(pos_ + 1, close - pos_ - 1));
      for (char c : name)
        if (!is_var_char(c)) return false;
      if (name.empty()) return false;
      pos_ = close + 1;
    } else {
      const std::size_t start = pos_;
      while (!at_end() && is_var_char(s_[pos_])) ++pos_;
      if (pos_ == start) {
        out.push_back('$');
        return true;
      }
      name = std::string(s_.substr(start, pos_ - start));
    }
    if (const char* v = std::getenv(name.c_str())) out += v;
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start) {
  std::error_code ec;
  std::filesystem::path dir = start;
  for (;;) {
    auto candidate = dir / ".env";
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

bool apply_dotenv(std::string_view text) { return Parser(text).run(); }

void load_dotenv() noexcept {
  try {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return;
    const auto file = find_dotenv(cwd);
    if (!file) return;
    std::ifstream in(*file, std::ios::binary);
    if (!in) return;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return;
    apply_dotenv(content.str());
  } catch (...) {
    // a .env that cannot be loaded is ignored
  }
}

}  // namespace config
