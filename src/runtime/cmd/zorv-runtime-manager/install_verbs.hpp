#pragma once

// The host installation and Manager software verbs: each with its own flag
// set, an absolute --request and an explicit --confirm, one operation under
// its time limit, and its result printed.

#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "runtime/cmd/zorv-runtime-manager/compose.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/device/software_request.hpp"
#include "runtime/manager/provisioning/provision_linux.hpp"
#include "runtime/manager/provisioning/provision_managed_linux.hpp"
#include "runtime/manager/software/software_bootstrap_linux.hpp"
#include "runtime/manager/software/software_device.hpp"
#include "runtime/manager/software/software_recovery_linux.hpp"

namespace zorv::cli {

struct Invocation;

// The operations the verbs call; tests replace them.
struct InstallOwners {
  std::function<Result<manager::ProvisionResult>(const Context&, std::string_view, std::string_view)>
      provisionLinux = cli::provisionLinux;
  std::function<Result<manager::ManagedProvisionResult>(const Context&, std::string_view, std::string_view,
                                                        bool)>
      provisionManagedLinux = cli::provisionManagedLinux;
  std::function<Result<manager::SoftwareBootstrapResult>(const Context&, std::string_view, std::string_view,
                                                         bool)>
      bootstrapSoftwareLinux = cli::bootstrapSoftwareLinux;
  std::function<manager::DeviceAnswer(const Context&, std::string_view)> softwareRequestLinux =
      manager::SoftwareRequestLinux;
};

// install-linux, install-managed-linux, bootstrap-software-linux and
// software-request, told apart by inv.verb.
Status installVerb(Invocation& inv, const InstallOwners& owners);

// The calls of the boot verbs, in the order they are made.
struct BootOwners {
  std::function<Status(std::string_view unit)> requireRole = manager::RequireSoftwareServiceRole;
  std::function<Result<manager::Config>(std::string_view)> loadConfig = manager::LoadConfig;
  std::function<Result<std::shared_ptr<manager::SoftwareUpdater>>(const manager::Config&,
                                                                  const manager::PrivateSettings&)>
      newUpdater = composeSoftwareUpdater;
  std::function<Status(manager::SoftwareUpdater&, const Context&)> check = manager::CheckLinuxBootRecovery;
  std::function<Status(manager::SoftwareUpdater&, const Context&)> prepare =
      manager::PrepareLinuxBootRecovery;
};

// software-check-boot and software-recover-boot with the enrollment and the
// private settings at the given paths.
Status bootVerb(Invocation& inv, const BootOwners& owners, std::string_view enrollmentPath,
                std::string_view privateSettingsPath);

}  // namespace zorv::cli
