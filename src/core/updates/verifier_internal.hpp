#pragma once

// The verifier's seams, for this package and its tests: a host-tool table of
// stand-ins for New's getconf, and a recording form of the self-test run.

#include <functional>

#include "base/process/process.hpp"
#include "base/process/tools.hpp"
#include "core/updates/verifier.hpp"

namespace zorv::updates {

struct Manager::Internal {
  using RunFunc =
      std::function<process::RunResult(const Context&, const process::Command&, const process::RunOptions&)>;

  // New with the host tools of `tools`.
  static Manager newWithTools(std::function<bool()> busy, updates::Source source, platform::Paths paths,
                              const process::Tools& tools);
  static void setRun(Manager& m, RunFunc run);
  static const RunFunc& run(const Manager& m) { return m.run_; }
};

}  // namespace zorv::updates
