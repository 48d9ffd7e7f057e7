#pragma once

// JSON written inline in tests.

#include <gtest/gtest.h>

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

}  // namespace support
