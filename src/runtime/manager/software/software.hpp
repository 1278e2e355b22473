#pragma once

// The software fence: whether a change of the Manager's own software is
// unfinished, so that nothing may touch the project.

#include "base/error.hpp"
#include "runtime/manager/config.hpp"

namespace zorv::manager {

// True while a software operation is pending; an error always counts as
// pending.
Result<bool> softwarePending(const Config& config);

}  // namespace zorv::manager
