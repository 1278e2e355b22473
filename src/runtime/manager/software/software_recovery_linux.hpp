#pragma once

// The boot commands of a bootstrapped installation: the recovery service's
// preparation before the Manager starts, and the Manager service's check
// after it started; each only from inside its own systemd unit.

#include <memory>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "runtime/manager/config.hpp"

namespace zorv::manager {

class SoftwareUpdater;

// The caller must run as root inside the named unit's control group.
Status RequireSoftwareServiceRole(std::string_view unit);

Status CheckLinuxBootRecovery(SoftwareUpdater& updater, const Context& ctx);
Status PrepareLinuxBootRecovery(SoftwareUpdater& updater, const Context& ctx);

}  // namespace zorv::manager
