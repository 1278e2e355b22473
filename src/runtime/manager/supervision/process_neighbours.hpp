#pragma once

// The production neighbours of the backend supervisor: each slot calls the
// subsystem that owns the check. A check whose owner this build lacks
// refuses, so that nothing starts that could not be confirmed.

#include <memory>

#include "runtime/manager/supervision/process.hpp"

namespace zorv::manager {

std::shared_ptr<processNeighbours> productionProcessNeighbours();

}  // namespace zorv::manager
