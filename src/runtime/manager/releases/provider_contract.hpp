#pragma once

// Whether a verified release depends on a reviewed Runtime provider and, if
// so, whether its contract names that provider exactly.

#include "base/error.hpp"

namespace zorv::manager {

struct Manifest;

// Dispatches the two Windows qualification ids to their checks and holds
// every other release to the reviewed Linux provider rule.
Status validateRuntimeProviderContract(const Manifest& manifest);
Status validateWindowsCompiledProvider(const Manifest& manifest);
Status validateWindowsNativeStagingProvider(const Manifest& manifest);

}  // namespace zorv::manager
