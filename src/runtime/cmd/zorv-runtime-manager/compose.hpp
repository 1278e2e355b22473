#pragma once

// The composition root: the one place that builds the production state
// controller, supervisor and Manager from the enrollment and the private
// settings. serve and the direct verbs call it; nothing else builds them.

#include <functional>
#include <memory>

#include "base/error.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/daemon/daemon.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/supervision/process.hpp"

namespace zorv::cli {

// The backend launch options of the private settings. allowPilot is true
// exactly for a development enrollment where pilots may run at all.
manager::ProcessOptions processOptions(const manager::Config& config,
                                       const manager::PrivateSettings& settings, bool allowPilot);

// The daemon options serve runs with: every duration zero, so that the
// daemon's own defaults apply.
manager::DaemonOptions daemonOptions(bool initialObserveOnly,
                                     std::function<void(const manager::BootStatus&)> stateChanged);

struct ComposedManager {
  manager::Manager manager;
  // The Manager's state controller as the Runtime's own state controller.
  std::shared_ptr<manager::PlainStateController> state;
};

Result<ComposedManager> composeManager(const manager::Config& config,
                                       const manager::PrivateSettings& settings);

}  // namespace zorv::cli
