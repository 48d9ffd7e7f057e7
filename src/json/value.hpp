#pragma once

// The service's JSON value: numbers keep their exact decimal text, objects
// keep one member per key in ascending byte order of the keys.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"

namespace json {

class Value;

using Array = std::vector<Value>;

// A JSON object: one member per key, members in ascending order of their keys
// compared as unsigned bytes (the order of std::string's operator<), which is
// the order every object of the service is written in. The members lie in
// one array, so building, copying and walking an object touch one block.
//
// The interface is the part of std::map's the service uses, with its
// meanings: emplace and try_emplace leave a present key alone,
// insert_or_assign replaces its value, and a list of members keeps the first
// of a repeated key. Keys reached through a mutable iterator must not be
// changed.
class Object {
 public:
  using key_type = std::string;
  using mapped_type = Value;
  using value_type = std::pair<std::string, Value>;
  using size_type = std::size_t;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  Object() noexcept = default;
  // The first member of a repeated key is kept.
  Object(std::initializer_list<value_type> members);

  // Members in any order, moved out of `members` (which keeps the husks);
  // the last member of a repeated key is kept. The object is allocated once.
  static Object take_members(std::span<value_type> members);

  size_type size() const noexcept;
  bool empty() const noexcept;
  void reserve(size_type n);
  void clear() noexcept;

  iterator begin() noexcept;
  iterator end() noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;
  const_iterator cbegin() const noexcept;
  const_iterator cend() const noexcept;

  // end() when there is no such key.
  iterator find(std::string_view key) noexcept;
  const_iterator find(std::string_view key) const noexcept;
  bool contains(std::string_view key) const noexcept;
  size_type count(std::string_view key) const noexcept;

  // Adds a member with the value made from `args` unless the key is present;
  // the member's place and whether it was added.
  template <class Key, class... Args>
  std::pair<iterator, bool> emplace(Key&& key, Args&&... args);
  template <class Key, class... Args>
  std::pair<iterator, bool> try_emplace(Key&& key, Args&&... args);
  std::pair<iterator, bool> insert(value_type member);
  // Adds the member, or gives a present key the new value.
  template <class Key, class V>
  std::pair<iterator, bool> insert_or_assign(Key&& key, V&& value);
  // The value of `key`, added as null when absent.
  Value& operator[](std::string_view key);

  // Removes the member of `key`; how many were removed (0 or 1).
  size_type erase(std::string_view key);
  iterator erase(const_iterator at);

  // Adds a member after the others: `key` must sort after every key held
  // (checked in debug builds). Building an object in key order this way
  // costs no search and no moving of members.
  void append(std::string key, Value value);

  friend bool operator==(const Object& a, const Object& b);

 private:
  // The first member whose key is not less than `key`.
  iterator lower_bound(std::string_view key) noexcept;
  const_iterator lower_bound(std::string_view key) const noexcept;

  std::vector<value_type> members_;
};

// A JSON number as the exact text it was written with (always valid JSON
// number syntax).
struct Number {
  std::string text;
  bool operator==(const Number&) const = default;
};

class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, Number, std::string, Array, Object>;

  Value() noexcept : v_(nullptr) {}
  Value(std::nullptr_t) noexcept : v_(nullptr) {}
  Value(bool b) noexcept : v_(b) {}
  Value(Number n) : v_(std::move(n)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  // Integers made by the service are written in plain decimal.
  Value(int i) : Value(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i);
  Value(std::uint64_t u);
  // Doubles get the shortest text that reads back to the same double, always
  // with a decimal point or an exponent (1.0, 2.5, 1e20). Not finite: null.
  static Value from_double(double d);
  // Trusts `text` to be valid JSON number syntax.
  static Value number(std::string text) { return Value(Number{std::move(text)}); }

  bool is_null() const noexcept { return std::holds_alternative<std::nullptr_t>(v_); }
  bool is_bool() const noexcept { return std::holds_alternative<bool>(v_); }
  bool is_number() const noexcept { return std::holds_alternative<Number>(v_); }
  bool is_string() const noexcept { return std::holds_alternative<std::string>(v_); }
  bool is_array() const noexcept { return std::holds_alternative<Array>(v_); }
  bool is_object() const noexcept { return std::holds_alternative<Object>(v_); }

  // Pointer to the held alternative, or nullptr for another kind.
  const bool* if_bool() const noexcept { return std::get_if<bool>(&v_); }
  const Number* if_number() const noexcept { return std::get_if<Number>(&v_); }
  const std::string* if_string() const noexcept { return std::get_if<std::string>(&v_); }
  const Array* if_array() const noexcept { return std::get_if<Array>(&v_); }
  const Object* if_object() const noexcept { return std::get_if<Object>(&v_); }
  Array* if_array() noexcept { return std::get_if<Array>(&v_); }
  Object* if_object() noexcept { return std::get_if<Object>(&v_); }

  // Member lookup: nullptr when this is not an object or has no such key.
  const Value* find(std::string_view key) const noexcept;

  const Storage& storage() const noexcept { return v_; }
  Storage& storage() noexcept { return v_; }

  bool operator==(const Value& other) const { return v_ == other.v_; }

 private:
  Storage v_;
};

// Object's members need Value complete.
inline Object::size_type Object::size() const noexcept { return members_.size(); }
inline bool Object::empty() const noexcept { return members_.empty(); }
inline void Object::reserve(size_type n) { members_.reserve(n); }
inline void Object::clear() noexcept { members_.clear(); }
inline Object::iterator Object::begin() noexcept { return members_.begin(); }
inline Object::iterator Object::end() noexcept { return members_.end(); }
inline Object::const_iterator Object::begin() const noexcept { return members_.begin(); }
inline Object::const_iterator Object::end() const noexcept { return members_.end(); }
inline Object::const_iterator Object::cbegin() const noexcept { return members_.cbegin(); }
inline Object::const_iterator Object::cend() const noexcept { return members_.cend(); }
inline bool Object::contains(std::string_view key) const noexcept { return find(key) != end(); }
inline Object::size_type Object::count(std::string_view key) const noexcept {
  return contains(key) ? 1 : 0;
}
inline Object::iterator Object::erase(const_iterator at) { return members_.erase(at); }

template <class Key, class... Args>
std::pair<Object::iterator, bool> Object::try_emplace(Key&& key, Args&&... args) {
  return emplace(std::forward<Key>(key), std::forward<Args>(args)...);
}

template <class Key, class... Args>
std::pair<Object::iterator, bool> Object::emplace(Key&& key, Args&&... args) {
  const std::string_view k(key);
  auto at = lower_bound(k);
  if (at != members_.end() && std::string_view(at->first) == k) return {at, false};
  at = members_.emplace(at, std::piecewise_construct, std::forward_as_tuple(std::forward<Key>(key)),
                        std::forward_as_tuple(std::forward<Args>(args)...));
  return {at, true};
}

template <class Key, class V>
std::pair<Object::iterator, bool> Object::insert_or_assign(Key&& key, V&& value) {
  const std::string_view k(key);
  auto at = lower_bound(k);
  if (at != members_.end() && std::string_view(at->first) == k) {
    at->second = std::forward<V>(value);
    return {at, false};
  }
  at = members_.emplace(at, std::piecewise_construct, std::forward_as_tuple(std::forward<Key>(key)),
                        std::forward_as_tuple(std::forward<V>(value)));
  return {at, true};
}

inline void Object::append(std::string key, Value value) {
  assert(members_.empty() || members_.back().first < key);
  members_.emplace_back(std::move(key), std::move(value));
}

inline bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

// Number classes by exact text, in the order they are tried.
std::optional<std::int64_t> as_int64(const Number& n);  // integer text in int64 range; -0 is 0
std::optional<std::uint64_t> as_uint64(
    const Number& n);  // non-negative integer text in uint64 range
// Nearest double; nullopt when the value lies beyond the range of a double.
std::optional<double> as_double(const Number& n);

struct Position {
  std::size_t line = 1;    // 1-based
  std::size_t column = 0;  // bytes into the line
};

// "line {line} column {column}"
std::string to_string(const Position& position);

// Where the byte just before `offset` lies: its line (1 + the line breaks
// before `offset`) and its column (the bytes of that line up to and including
// it, so 0 at the start of a line). An offset past the end counts as the end.
Position position_at(std::string_view text, std::size_t offset);

// A value's place in the parsed text, as byte offsets [begin, end).
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Where the top-level value and its direct members (or elements) lie.
struct TopLevelLayout {
  struct Member {
    std::string key;  // decoded name; empty for an array element
    Span value;
  };
  Span value;
  std::vector<Member> members;  // in text order, repeated keys included
};

struct ParseOptions {
  std::size_t max_depth = 128;
  // When set, receives each key that occurs a second time in the top-level
  // object, with the position just past its closing quote (line 1 column 0
  // when the key is written with an escape). Later duplicates always replace
  // earlier values in the parsed object.
  std::vector<std::pair<std::string, Position>>* top_level_duplicates = nullptr;
  // When set, receives the layout of the top-level value (complete when the
  // parse succeeds). Following the text token by token costs about a second
  // pass over it, so callers ask for it only when they point into the text.
  TopLevelLayout* top_level_layout = nullptr;
};

struct ParseError {
  std::string description;  // e.g. "expected value"
  Position position;
  // "{description} at line {line} column {column}"
  std::string message() const;
};

// Strict RFC 8259 reader: one value, optional whitespace around it, UTF-8
// checked, nesting limited.
std::expected<Value, ParseError> parse(std::string_view text, const ParseOptions& options = {});

// Compact text: no whitespace, keys sorted, numbers as they are held.
std::string write(const Value& v);
void write(std::string& out, const Value& v);
// Two-space indented text, no line break before or after, escaped as it
// reads between the quotes of a JSON string (the text a tool result
// carries), for a value nested `depth` levels deep (its lines indented as
// such); appended to `out`.
void write_pretty_escaped(std::string& out, const Value& v, std::size_t depth = 0);
// `s` (valid UTF-8) as a JSON string, quotes included; appended to `out`.
void write_quoted(std::string& out, std::string_view s);

}  // namespace json
