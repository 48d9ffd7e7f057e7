#include "json/value.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <unordered_set>

#include "json/escape.hpp"
#include "json/number_text.hpp"
#include "stable_sort.hpp"

namespace json {

namespace {

bool is_integer_text(std::string_view t) {
  return t.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

Value::Value(std::int64_t i) {
  char buf[integer_text_size];
  v_ = Number{std::string(integer_text(i, buf))};
}

Value::Value(std::uint64_t u) {
  char buf[integer_text_size];
  v_ = Number{std::string(integer_text(u, buf))};
}

Value Value::from_double(double d) {
  if (!std::isfinite(d)) return Value(nullptr);
  char buf[double_text_size];
  return Value(Number{std::string(double_text(d, buf))});
}

namespace {

bool key_less(const Object::value_type& member, std::string_view key) {
  return std::string_view(member.first) < key;
}

bool same_key(const Object::value_type& a, const Object::value_type& b) {
  return a.first == b.first;
}

bool member_less(const Object::value_type& a, const Object::value_type& b) {
  return a.first < b.first;
}

// Sorts by key, members of one key kept in their order.
void sort_members(std::vector<Object::value_type>& m) {
  stable_sort_short(m.begin(), m.end(), member_less);
}

}  // namespace

Object::Object(std::initializer_list<value_type> members) : members_(members) {
  // The sort keeps repeated keys in list order, so the first stays.
  sort_members(members_);
  members_.erase(std::unique(members_.begin(), members_.end(), same_key), members_.end());
}

Object Object::take_members(std::span<value_type> members) {
  Object out;
  auto& m = out.members_;
  m.reserve(members.size());
  if (std::adjacent_find(members.begin(), members.end(),
                         [](const value_type& a, const value_type& b) {
                           return !(a.first < b.first);
                         }) == members.end()) {
    for (value_type& member : members) m.push_back(std::move(member));
    return out;
  }
  // The members' places sorted by key, stably: each member then moves once.
  constexpr std::size_t short_object = 32;
  std::array<std::uint32_t, short_object> small;
  std::vector<std::uint32_t> large;
  std::span<std::uint32_t> order;
  if (members.size() <= short_object) {
    order = std::span<std::uint32_t>(small.data(), members.size());
  } else {
    large.resize(members.size());
    order = large;
  }
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  stable_sort_short(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return members[a].first < members[b].first;
  });
  for (std::size_t k = 0; k < order.size(); ++k) {
    value_type& member = members[order[k]];
    // of a run of one key the last is kept
    if (k + 1 < order.size() && members[order[k + 1]].first == member.first) continue;
    m.push_back(std::move(member));
  }
  return out;
}

Object::iterator Object::lower_bound(std::string_view key) noexcept {
  return std::lower_bound(members_.begin(), members_.end(), key, key_less);
}

Object::const_iterator Object::lower_bound(std::string_view key) const noexcept {
  return std::lower_bound(members_.begin(), members_.end(), key, key_less);
}

Object::iterator Object::find(std::string_view key) noexcept {
  auto at = lower_bound(key);
  return at != members_.end() && std::string_view(at->first) == key ? at : members_.end();
}

Object::const_iterator Object::find(std::string_view key) const noexcept {
  auto at = lower_bound(key);
  return at != members_.end() && std::string_view(at->first) == key ? at : members_.end();
}

std::pair<Object::iterator, bool> Object::insert(value_type member) {
  auto at = lower_bound(member.first);
  if (at != members_.end() && at->first == member.first) return {at, false};
  return {members_.insert(at, std::move(member)), true};
}

Value& Object::operator[](std::string_view key) {
  auto at = lower_bound(key);
  if (at == members_.end() || std::string_view(at->first) != key) {
    at = members_.emplace(at, std::string(key), Value());
  }
  return at->second;
}

Object::size_type Object::erase(std::string_view key) {
  auto at = find(key);
  if (at == members_.end()) return 0;
  members_.erase(at);
  return 1;
}

const Value* Value::find(std::string_view key) const noexcept {
  const Object* o = if_object();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

std::optional<std::int64_t> as_int64(const Number& n) {
  std::string_view t = n.text;
  if (t.empty() || !is_integer_text(t)) return std::nullopt;
  std::int64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> as_uint64(const Number& n) {
  std::string_view t = n.text;
  if (t.empty() || t.front() == '-' || !is_integer_text(t)) return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<double> as_double(const Number& n) {
  if (n.text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(n.text.c_str(), &end);
  if (end != n.text.c_str() + n.text.size()) return std::nullopt;
  // Underflow rounds to zero or a subnormal, which is the nearest double;
  // only overflow has no double.
  if (std::isinf(d)) return std::nullopt;
  return d;
}

std::string to_string(const Position& position) {
  return "line " + std::to_string(position.line) + " column " + std::to_string(position.column);
}

std::string ParseError::message() const { return description + " at " + to_string(position); }

Position position_at(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  Position pos;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++pos.line;
      line_start = i + 1;
    }
  }
  pos.column = offset - line_start;
  return pos;
}

// ---------------------------------------------------------------- reader

namespace {

namespace bj = boost::json;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Follows the parser through the text. Boost.JSON's events carry no offsets,
// but each one stands for a token the parser has just accepted, so moving
// past that token needs no checking of its own.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : s_(text) {}

  // The offset of the next token, after whitespace and the ',' or ':' that
  // separate tokens.
  std::size_t token() {
    while (i_ < s_.size() && (is_json_space(s_[i_]) || s_[i_] == ',' || s_[i_] == ':')) ++i_;
    return i_;
  }
  std::size_t at() const { return i_; }

  void skip(std::size_t n) { i_ = std::min(i_ + n, s_.size()); }
  void skip_string() {
    ++i_;  // opening quote
    while (i_ < s_.size() && s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
    skip(1);
  }
  void skip_number() {
    constexpr std::string_view number_chars = "0123456789+-.eE";
    while (i_ < s_.size() && number_chars.find(s_[i_]) != std::string_view::npos) ++i_;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// An array or object being read: where its elements (or its members so
// far, in text order) begin on the pending stack of their kind, and the key
// of the member being read. The values of all open containers share the two
// stacks, so a finished container is allocated once, at its size.
struct Frame {
  bool object = false;
  std::size_t start = 0;
  std::string key;
};

// The stacks a parse works on, kept by each thread from one parse to the
// next so that a small document costs no allocation for them.
struct Stacks {
  std::vector<Frame> frames;
  std::vector<Object::value_type> members;
  Array elements;
  bool busy = false;
};

// Stacks grown past this by a large document are given back after it.
constexpr std::size_t kept_stack_size = 64;

// The calling thread's stacks, empty, for one parse at a time.
class ThreadStacks {
 public:
  ThreadStacks() {
    thread_local Stacks kept;
    if (!kept.busy) {
      stacks_ = &kept;
      kept.busy = true;
    } else {
      own_.emplace();  // only if a parse ever runs inside another
      stacks_ = &*own_;
    }
  }
  ~ThreadStacks() {
    Stacks& s = *stacks_;
    trim(s.frames);
    trim(s.members);
    trim(s.elements);
    s.busy = false;
  }
  ThreadStacks(const ThreadStacks&) = delete;
  ThreadStacks& operator=(const ThreadStacks&) = delete;

  Stacks& get() noexcept { return *stacks_; }

 private:
  template <class V>
  static void trim(V& v) {
    if (v.capacity() > kept_stack_size) {
      V().swap(v);
    } else {
      v.clear();
    }
  }

  Stacks* stacks_;
  std::optional<Stacks> own_;
};

class Builder {
 public:
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  Builder(std::string_view input, const ParseOptions& options, Stacks& stacks)
      : input_(input),
        options_(options),
        cursor_(input),
        stack_(stacks.frames),
        members_(stacks.members),
        elements_(stacks.elements) {}

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_array_begin(bj::error_code&) { return open(false); }
  bool on_array_end(std::size_t, bj::error_code&) { return close(); }
  bool on_object_begin(bj::error_code&) { return open(true); }
  bool on_object_end(std::size_t, bj::error_code&) { return close(); }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    Value v(std::move(text_));
    text_.clear();
    if (options_.top_level_layout) scalar([&] { cursor_.skip_string(); });
    return add(std::move(v));
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    stack_.back().key = std::move(text_);
    text_.clear();
    if (options_.top_level_layout) {
      cursor_.token();
      cursor_.skip_string();
    }
    if (options_.top_level_duplicates && stack_.size() == 1 && top_level_has(stack_.back().key)) {
      options_.top_level_duplicates->emplace_back(stack_.back().key, position_after_key(s));
    }
    return true;
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_double(double, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_bool(bool b, bj::error_code&) { return literal(Value(b), b ? 4 : 5); }
  bool on_null(bj::error_code&) { return literal(Value(nullptr), 4); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  Value take() { return std::move(root_); }

 private:
  bool number(bj::string_view s) {
    text_.append(s.data(), s.size());
    Value v(Number{std::move(text_)});
    text_.clear();
    if (options_.top_level_layout) scalar([&] { cursor_.skip_number(); });
    return add(std::move(v));
  }

  bool literal(Value v, std::size_t length) {
    if (options_.top_level_layout) scalar([&] { cursor_.skip(length); });
    return add(std::move(v));
  }

  bool open(bool object) {
    if (options_.top_level_layout) {
      value_begins(cursor_.token());
      cursor_.skip(1);
    }
    stack_.push_back(Frame{object, object ? members_.size() : elements_.size(), {}});
    return true;
  }

  bool close() {
    const Frame& top = stack_.back();
    Value done;
    if (top.object) {
      const auto first = members_.begin() + static_cast<std::ptrdiff_t>(top.start);
      done = Object::take_members(std::span<Object::value_type>(first, members_.end()));
      members_.erase(first, members_.end());
    } else {
      const auto first = elements_.begin() + static_cast<std::ptrdiff_t>(top.start);
      done = Array(std::make_move_iterator(first), std::make_move_iterator(elements_.end()));
      elements_.erase(first, elements_.end());
    }
    stack_.pop_back();
    if (options_.top_level_layout) {
      cursor_.token();
      cursor_.skip(1);
      value_ends(cursor_.at());
    }
    return add(std::move(done));
  }

  bool add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.object) {
      // in text order; sorted, and a repeated key's last value kept, on close
      members_.emplace_back(std::move(top.key), std::move(v));
    } else {
      elements_.push_back(std::move(v));
    }
    return true;
  }

  // Whether the top-level object has a member named `key` so far. Past a few
  // dozen members the names go into a set, so that a long object with many
  // names costs no quadratic time; `key` joins the set, as it is about to
  // join the members.
  bool top_level_has(const std::string& key) {
    const Frame& top = stack_.front();
    if (!top.object) return false;
    // with only the top-level frame open, its members are all those pending
    const std::span<const Object::value_type> members(members_);
    constexpr std::size_t searched = 32;
    if (top_level_keys_.empty() && members.size() <= searched) {
      return std::any_of(members.begin(), members.end(),
                         [&](const Object::value_type& m) { return m.first == key; });
    }
    if (top_level_keys_.empty()) {
      for (const auto& m : members) top_level_keys_.insert(m.first);
    }
    return !top_level_keys_.insert(key).second;
  }

  // A scalar's place, found by moving the cursor past it with `skip`.
  template <class Skip>
  void scalar(Skip skip) {
    value_begins(cursor_.token());
    skip();
    value_ends(cursor_.at());
  }

  // Only the top-level value and the values directly inside it are recorded;
  // the depth is that of the container holding the value.
  void value_begins(std::size_t offset) {
    TopLevelLayout& layout = *options_.top_level_layout;
    if (stack_.empty()) {
      layout.value.begin = offset;
    } else if (stack_.size() == 1) {
      // the frame holds the member's name in an object, nothing in an array
      layout.members.push_back({stack_.back().key, Span{offset, offset}});
    }
  }
  void value_ends(std::size_t offset) {
    TopLevelLayout& layout = *options_.top_level_layout;
    if (stack_.empty()) {
      layout.value.end = offset;
    } else if (stack_.size() == 1) {
      layout.members.back().value.end = offset;
    }
  }

  // Just past a key's closing quote. A key written with an escape reaches
  // here decoded in the parser's own buffer, not as a slice of the input, and
  // has no position (line 1 column 0).
  Position position_after_key(bj::string_view s) const {
    const char* begin = input_.data();
    const char* p = s.data() + s.size();
    if (p < begin || p > begin + input_.size()) return Position{};
    std::size_t offset = static_cast<std::size_t>(p - begin);
    if (offset < input_.size() && input_[offset] == '"') ++offset;
    return position_at(input_, offset);
  }

  std::string_view input_;
  const ParseOptions& options_;
  Cursor cursor_;
  std::vector<Frame>& stack_;
  std::vector<Object::value_type>& members_;
  Array& elements_;
  std::unordered_set<std::string> top_level_keys_;
  std::string text_;
  Value root_;
};

std::string describe(const bj::error_code& ec, std::string_view text, std::size_t offset) {
  if (ec == bj::error::too_deep) return "recursion limit exceeded";
  if (ec == bj::error::incomplete) {
    bool blank = true;
    for (char c : text) blank = blank && is_json_space(c);
    return blank ? "EOF while parsing a value" : "EOF while parsing";
  }
  if (offset < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[offset]);
    if (c >= 0x80 || c < 0x20) return "invalid character in input";
  }
  if (ec == bj::error::syntax) return "syntax error";
  return ec.message();
}

}  // namespace

std::expected<Value, ParseError> parse(std::string_view text, const ParseOptions& options) {
  bj::parse_options po;
  po.max_depth = options.max_depth;
  po.allow_comments = false;
  po.allow_trailing_commas = false;
  po.allow_invalid_utf8 = false;
  ThreadStacks stacks;
  bj::basic_parser<Builder> parser(po, text, options, stacks.get());
  bj::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    // The parser stops at the offending byte; report the position after it.
    std::size_t at = used < text.size() ? used + 1 : used;
    return std::unexpected(ParseError{describe(ec, text, used), position_at(text, at)});
  }
  for (std::size_t i = used; i < text.size(); ++i) {
    if (!is_json_space(text[i])) {
      return std::unexpected(ParseError{"trailing characters", position_at(text, i + 1)});
    }
  }
  return parser.handler().take();
}

// ---------------------------------------------------------------- writers

namespace {

void write_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = escape_at(s); i < s.size(); i = escape_at(s, run)) {
    const auto c = static_cast<unsigned char>(s[i]);
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void write_compact(std::string& out, const Value& v) {
  std::visit(overloaded{
                 [&](std::nullptr_t) { out += "null"; },
                 [&](bool b) { out += b ? "true" : "false"; },
                 [&](const Number& n) { out += n.text; },
                 [&](const std::string& s) { write_string(out, s); },
                 [&](const Array& a) {
                   out.push_back('[');
                   bool first = true;
                   for (const Value& e : a) {
                     if (!first) out.push_back(',');
                     first = false;
                     write_compact(out, e);
                   }
                   out.push_back(']');
                 },
                 [&](const Object& o) {
                   out.push_back('{');
                   bool first = true;
                   for (const auto& [k, e] : o) {
                     if (!first) out.push_back(',');
                     first = false;
                     write_string(out, k);
                     out.push_back(':');
                     write_compact(out, e);
                   }
                   out.push_back('}');
                 },
             },
             v.storage());
}

// The indented text escaped for the inside of a JSON string, written in the
// same pass instead of being built first and scanned again. Indented JSON
// text holds no control characters but its line breaks, so only those,
// quotes and backslashes change.
class StringSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void punctuation(std::string_view s) { out_ += s; }
  void line_break(std::size_t depth) { escaped_line_break(out_, depth); }
  void string(std::string_view s) {
    if (plain_string(s)) {
      // the common case: the JSON text is the bytes between quotes
      out_ += "\\\"";
      out_ += s;
      out_ += "\\\"";
      return;
    }
    scratch_.clear();
    write_string(scratch_, s);
    append_escaped(out_, scratch_);
  }
  // null, booleans, numbers and empty containers have nothing to escape
  void other(const Value& v) { write_compact(out_, v); }

 private:
  std::string& out_;
  std::string scratch_;
};

template <class Sink>
void write_pretty(Sink& sink, const Value& v, std::size_t depth) {
  if (const Array* a = v.if_array(); a && !a->empty()) {
    sink.punctuation("[");
    bool first = true;
    for (const Value& e : *a) {
      if (!first) sink.punctuation(",");
      first = false;
      sink.line_break(depth + 1);
      write_pretty(sink, e, depth + 1);
    }
    sink.line_break(depth);
    sink.punctuation("]");
  } else if (const Object* o = v.if_object(); o && !o->empty()) {
    sink.punctuation("{");
    bool first = true;
    for (const auto& [k, e] : *o) {
      if (!first) sink.punctuation(",");
      first = false;
      sink.line_break(depth + 1);
      sink.string(k);
      sink.punctuation(": ");
      write_pretty(sink, e, depth + 1);
    }
    sink.line_break(depth);
    sink.punctuation("}");
  } else if (const std::string* s = v.if_string()) {
    sink.string(*s);
  } else {
    sink.other(v);
  }
}

}  // namespace

void write(std::string& out, const Value& v) { write_compact(out, v); }

std::string write(const Value& v) {
  std::string out;
  write_compact(out, v);
  return out;
}

void write_pretty_escaped(std::string& out, const Value& v, std::size_t depth) {
  StringSink escaped(out);
  write_pretty(escaped, v, depth);
}

void write_quoted(std::string& out, std::string_view s) { write_string(out, s); }

}  // namespace json
