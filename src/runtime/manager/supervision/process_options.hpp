#pragma once

// The backend launch options a supervisor is built with, as the private
// settings give them: the one translation every builder of a supervisor
// (serve, the direct verbs, the software host) shares.

#include "runtime/manager/config.hpp"
#include "runtime/manager/supervision/process.hpp"

namespace zorv::manager {

// allowPilot is true exactly for a development enrollment where pilots may
// run at all.
ProcessOptions processOptions(const Config& config, const PrivateSettings& settings, bool allowPilot);

}  // namespace zorv::manager
