#pragma once

// Test-only: the machine's own limit for a benchmark to be judged against,
// measured in the same run by the openssl tool.

#include <stdio.h>

#include <algorithm>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zorv::testing {

// Bytes per second of `openssl speed -seconds 1 -bytes <bytes> <args>` for
// the row that starts with `row` (either case), best of `runs`; 0 when the
// tool gives no such row.
inline double opensslSpeed(const std::string& args, std::string_view row, int runs = 3, long bytes = 65536) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
  };
  double best = 0;
  for (int i = 0; i < runs; ++i) {
    const std::string cmd = fmt::format("openssl speed -seconds 1 -bytes {} {} 2>/dev/null", bytes, args);
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return 0;
    char line[512];
    while (::fgets(line, sizeof line, p) != nullptr) {
      std::string s(line);
      if (!lower(s).starts_with(lower(std::string(row)))) continue;
      auto pos = s.find_last_of(' ', s.find_last_not_of(" \nk"));
      best = std::max(best, std::stod(s.substr(pos + 1)) * 1000);
    }
    ::pclose(p);
  }
  return best;
}

// The SHA-256 limit of opensslSpeed, measured once per process however many
// benchmarks of one executable are judged against it.
inline double sha256Limit() {
  static const double limit = opensslSpeed("-evp sha256", "sha256");
  return limit;
}

}  // namespace zorv::testing
