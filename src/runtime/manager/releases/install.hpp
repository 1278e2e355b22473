#pragma once

// Staging of an uploaded project package from the inbox, and the install
// that stages and activates it in one operation.

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/managerwire/install.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/releases/activation.hpp"

namespace zorv::manager {

// The staged release, for the project and profile named.
Result<Release> StageProjectInbox(const Context& ctx, const Manager& manager, const Identity& ids,
                                  const managerwire::ManagerInstall& install);
zorv::Status InstallProject(const Context& ctx, const Manager& manager, const Identity& ids,
                            const managerwire::ManagerInstall& install);

}  // namespace zorv::manager
