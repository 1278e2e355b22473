#pragma once

// Benchmark-only: what a run cost, measured from outside the code under
// test: wall-clock seconds, and the bytes this process read, whatever it read
// them from (so that whole reads of a large file can be counted without a
// hook in the product).

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

namespace zorv::testing {

// rchar of /proc/self/io: every byte read() returned to this process so far.
inline std::uint64_t processBytesRead() {
  std::ifstream in("/proc/self/io");
  for (std::string key; in >> key;) {
    std::uint64_t value = 0;
    in >> value;
    if (key == "rchar:") return value;
  }
  return 0;
}

inline double secondsOf(const std::function<void()>& f) {
  const auto began = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

}  // namespace zorv::testing
