#pragma once

// The boot commands of a bootstrapped installation: the recovery service's
// preparation before the Manager starts, and the Manager service's check
// after it started; each only from inside its own systemd unit.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/software/software_recovery.hpp"

namespace zorv::manager {

class SoftwareUpdater;

// The caller must run as root inside the named unit's control group.
Status RequireSoftwareServiceRole(std::string_view unit);
// The same for a caller of effective user euid whose control-group lines
// readCgroup returns, read only once the user and unit name pass.
Status softwareServiceRole(std::string_view unit, uid_t euid,
                           const std::function<Result<std::string>()>& readCgroup);

// The daemon's start-up decision on this platform, with the updater built
// by whoever composes the Manager.
Result<bool> LinuxSoftwareStartup(const Config& config, const PrivateSettings& settings,
                                  const SoftwareUpdaterFactory& build);

Status CheckLinuxBootRecovery(SoftwareUpdater& updater, const Context& ctx);
Status PrepareLinuxBootRecovery(SoftwareUpdater& updater, const Context& ctx);

}  // namespace zorv::manager
