/*
 * Builds the production Manager objects from the enrollment and the private settings, and wraps
 * the Linux provisioning and bootstrap calls with the production control clients. composeManager
 * creates the SQLite state from the settings, then the process services from the config and
 * settings, and finally the Manager over both; it returns the Manager together with its state. The
 * provisioning wrappers differ only in the client they pass: remoteControl,
 * RemoteControlFromProcess, or both for managed provisioning.
 */
#include "runtime/cmd/zorv-runtime-manager/compose.hpp"

#include "runtime/manager/daemon/daemon_linux.hpp"
#include "runtime/manager/device/device.hpp"
#include "runtime/manager/state/initial_owner.hpp"
#include "runtime/manager/state/state_sqlite.hpp"
#include "runtime/manager/supervision/process_neighbours.hpp"
#include "runtime/manager/supervision/process_options.hpp"

namespace zorv::cli {

manager::DaemonOptions daemonOptions(bool initialObserveOnly,
                                     std::function<void(const manager::BootStatus&)> stateChanged) {
  // Only these four members are set, so every other option keeps its default; ControlReady does
  // nothing.
  return manager::DaemonOptions{.Version = std::string(manager::kManagerVersion),
                                .ControlReady = [] {},
                                .InitialObserveOnly = initialObserveOnly,
                                .StateChanged = std::move(stateChanged)};
}

Result<std::shared_ptr<manager::SoftwareUpdater>> composeSoftwareUpdater(
    const manager::Config& config, const manager::PrivateSettings& settings) {
  return manager::linuxSoftwareUpdater(config, settings);
}

Result<manager::ProvisionResult> provisionLinux(const Context& ctx, std::string_view requestPath,
                                                std::string_view version) {
  // remoteControl reaches the Manager that provisioning started through the daemon's socket
  // client.
  return manager::ProvisionLinux(ctx, requestPath, version, {.control = manager::remoteControl});
}

Result<manager::SoftwareBootstrapResult> bootstrapSoftwareLinux(const Context& ctx,
                                                                std::string_view requestPath,
                                                                std::string_view version, bool recover) {
  // The bootstrap uses the client pinned to a Manager process instead of the plain socket client.
  return manager::BootstrapSoftwareLinux(ctx, requestPath, version, recover,
                                         {.control = manager::RemoteControlFromProcess});
}

Result<manager::ManagedProvisionResult> provisionManagedLinux(const Context& ctx,
                                                              std::string_view requestPath,
                                                              std::string_view version, bool recover) {
  return manager::ProvisionManagedLinux(
      ctx, requestPath, version, recover,
      {.provision = {.control = manager::remoteControl}, .pinnedControl = manager::RemoteControlFromProcess});
}

Result<ComposedManager> composeManager(const manager::Config& config,
                                       const manager::PrivateSettings& settings) {
  // The production table and the system clock, for the gates of a
  // converted device.
  const manager::InitialOwnerHost& host = manager::productionInitialOwnerHost();
  // A missing environment map in the settings becomes an empty one. The same host table and clock
  // feed both the state and the process neighbours, so their gates agree.
  std::shared_ptr<manager::SQLiteState> state = ZORV_TRY(manager::NewSQLiteState(
      settings.backupPassphrase, settings.environment.value_or(std::map<std::string, std::string>{}),
      settings.uid, settings.gid, settings.mysqlAdminUrl, config, manager::productionStateNeighbours(host)));
  std::shared_ptr<manager::ProcessServices> services = ZORV_TRY(manager::NewProcessServices(
      config, manager::processOptions(config, settings, config.mode == "development"),
      manager::productionProcessNeighbours(host)));
  // The Manager's state is the controller itself, so that every check for
  // the Runtime's own state controller finds it.
  manager::Manager manager = ZORV_TRY(manager::New(services, state, manager::productionNeighbours(), config));
  // The state is returned next to the Manager, which holds its own share, as the
  // PlainStateController pointer; backup-prune calls it directly.
  return ComposedManager{.manager = std::move(manager), .state = state};
}

}  // namespace zorv::cli
