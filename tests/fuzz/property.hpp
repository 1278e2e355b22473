#pragma once

// What every harness asserts with: a property that does not hold is a
// finding, reported with its name and the input's size, then an abort so that
// libFuzzer keeps the input as a crash file.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace zorv::fuzz {

[[noreturn]] inline void violated(const char* property, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, property);
  std::abort();
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace zorv::fuzz

#define ZORV_FUZZ_REQUIRE(cond)                                     \
  do {                                                              \
    if (!(cond)) ::zorv::fuzz::violated(#cond, __FILE__, __LINE__); \
  } while (0)
