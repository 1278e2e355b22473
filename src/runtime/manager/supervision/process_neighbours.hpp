#pragma once

// The production neighbours of the backend supervisor: each slot calls the
// subsystem that owns the check. A check whose owner this build lacks
// refuses, so that nothing starts that could not be confirmed.

#include <memory>

#include "runtime/manager/state/initial_owner.hpp"
#include "runtime/manager/supervision/process.hpp"

namespace zorv::manager {

// The host reaches the first production start's exit evidence.
std::shared_ptr<processNeighbours> productionProcessNeighbours(
    const InitialOwnerHost& host = productionInitialOwnerHost());

}  // namespace zorv::manager
