#pragma once

// The composition root: the one place that builds the production state
// controller, supervisor and Manager from the enrollment and the private
// settings. serve and the direct verbs call it; nothing else builds them.

#include <functional>
#include <memory>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/daemon/daemon.hpp"
#include "runtime/manager/provisioning/provision_linux.hpp"
#include "runtime/manager/provisioning/provision_managed_linux.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/software/software_bootstrap_linux.hpp"
#include "runtime/manager/supervision/process.hpp"

namespace zorv::manager {
class SoftwareUpdater;
}

namespace zorv::cli {

// The daemon options serve runs with: every duration zero, so that the
// daemon's own defaults apply.
manager::DaemonOptions daemonOptions(bool initialObserveOnly,
                                     std::function<void(const manager::BootStatus&)> stateChanged);

struct ComposedManager {
  manager::Manager manager;
  // The Manager's state controller as the Runtime's own state controller.
  std::shared_ptr<manager::PlainStateController> state;
};

// The Linux software updater of the fixed installation, on the production
// tables and the daemon's control client.
Result<std::shared_ptr<manager::SoftwareUpdater>> composeSoftwareUpdater(
    const manager::Config& config, const manager::PrivateSettings& settings);

// Host provisioning on the production tables, asking the Manager it
// started through the daemon's control client.
Result<manager::ProvisionResult> provisionLinux(const Context& ctx, std::string_view requestPath,
                                                std::string_view version);

// The bootstrap on the production tables, asking each Manager through the
// control client pinned to its process.
Result<manager::SoftwareBootstrapResult> bootstrapSoftwareLinux(const Context& ctx,
                                                                std::string_view requestPath,
                                                                std::string_view version, bool recover);

// Managed provisioning on the production tables: provisioning asks the
// Manager it started through the daemon's control client, the bootstrap and
// the final verification through the client pinned to its process.
Result<manager::ManagedProvisionResult> provisionManagedLinux(const Context& ctx,
                                                              std::string_view requestPath,
                                                              std::string_view version, bool recover);

Result<ComposedManager> composeManager(const manager::Config& config,
                                       const manager::PrivateSettings& settings);

}  // namespace zorv::cli
