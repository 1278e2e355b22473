#pragma once

// The first initialization of the Runtime's authorization archive and its
// status.

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/managerwire/initialization.hpp"
#include "runtime/manager/releases/activation.hpp"

namespace zorv::manager {

Result<managerwire::InitializationStatus> InitializeRuntime(
    const Context& ctx, const Manager& manager, const managerwire::ManagerInitialization& request);

}  // namespace zorv::manager
