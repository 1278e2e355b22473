#pragma once

// Helpers shared by the wire documents' tests.

#include <gtest/gtest.h>

#include <string>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "tests/support/error_text.hpp"

namespace zorv::managerwire::testing {

// A golden decodes strictly and writes back to the same bytes.
template <class T>
T roundTrip(const std::string& golden) {
  T v{};
  Status st = json::decodeStrict(golden, v);
  EXPECT_TRUE(st) << golden << ": " << errorText(st);
  EXPECT_EQ(json::encode(v), golden);
  return v;
}

inline const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline const std::string kUuid2 = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
inline std::string hex64(char c) { return std::string(64, c); }

}  // namespace zorv::managerwire::testing
