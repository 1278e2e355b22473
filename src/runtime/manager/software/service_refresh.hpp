#pragma once

// The service-definition refresh as the other software operations ask
// about it: whether it, or the native compatibility refresh, is unfinished.

#include "base/error.hpp"
#include "runtime/manager/config.hpp"

namespace zorv::manager {

// Until the refresh journals are read, either journal present counts as an
// unfinished refresh; a look-up that fails otherwise is the error.
Result<bool> serviceRefreshPending(const Config& config);

}  // namespace zorv::manager
