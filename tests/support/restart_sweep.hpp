#pragma once

// Test-only: the daemon's start-up sweep of crash leftovers, for tests of
// the floors beneath it that show what a restart finds.

#include <chrono>
#include <string>
#include <vector>

#include "base/time/clock.hpp"
#include "runtime/manager/daemon/leftovers.hpp"

namespace zorv::manager::testing {

// Sweeps as a start two hours from now would, so that every leftover counts
// as old; returns what the sweep reported.
inline std::vector<std::string> sweepAsARestartWould(const Config& config, const SoftwarePaths& paths) {
  std::vector<std::string> reported;
  sweepLeftovers(
      config, time::systemClock().now() + std::chrono::hours(2),
      [&](const Error& e) { reported.push_back(e.text()); }, paths);
  return reported;
}

}  // namespace zorv::manager::testing
