#pragma once

// JSON written inline in tests.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/value.hpp"

namespace support {

// Parses JSON text written in a test; a typo fails the test with the
// parser's message instead of passing silently.
inline json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().message()) << " in " << text;
  return v ? *v : json::Value();
}

// The indented text of `v` as a client reads it: the escaped form the
// writer gives, read as the JSON string it is the inside of.
inline std::string pretty_text(const json::Value& v) {
  std::string quoted = "\"";
  json::write_pretty_escaped(quoted, v);
  quoted += '"';
  auto read = json::parse(quoted);
  EXPECT_TRUE(read && read->is_string()) << quoted;
  return read && read->is_string() ? *read->if_string() : std::string();
}

}  // namespace support
