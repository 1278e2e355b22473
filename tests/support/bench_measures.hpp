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

// A line of /proc/self/status given in kB ("VmRSS:", "VmHWM:"), in bytes.
inline std::uint64_t processStatusBytes(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string key; in >> key;) {
    if (key == name) {
      std::uint64_t kib = 0;
      in >> kib;
      return kib * 1024;
    }
    std::getline(in, key);
  }
  return 0;
}

// How far the resident memory of this process rose above where it stood
// when f began, at its highest while f ran: the kernel's peak is first set
// back to the present size.
inline std::uint64_t peakResidentGrowthOf(const std::function<void()>& f) {
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::uint64_t before = processStatusBytes("VmRSS:");
  f();
  const std::uint64_t peak = processStatusBytes("VmHWM:");
  return peak > before ? peak - before : 0;
}

inline double secondsOf(const std::function<void()>& f) {
  const auto began = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

}  // namespace zorv::testing
