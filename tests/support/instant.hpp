#pragma once

// Test-only: an instant written as RFC 3339 text; text that does not parse
// fails the test and gives the zero instant.

#include <string_view>

#include <gtest/gtest.h>

#include "base/time/time.hpp"

namespace zorv::testing {

inline time::Instant at(std::string_view text) {
  auto t = time::parseRfc3339(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(time::Instant{});
}

}  // namespace zorv::testing
