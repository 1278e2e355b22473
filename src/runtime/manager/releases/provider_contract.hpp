#pragma once

// Whether a verified release depends on a reviewed Runtime provider and, if
// so, whether its contract names that provider exactly.

#include "base/context.hpp"
#include "base/error.hpp"

namespace zorv::manager {

struct Config;
struct Manifest;

// Dispatches the two Windows qualification ids to their checks and holds
// every other release to the reviewed Linux provider rule.
Status validateRuntimeProviderContract(const Manifest& manifest);
Status validateWindowsCompiledProvider(const Manifest& manifest);
Status validateWindowsNativeStagingProvider(const Manifest& manifest);

// Whether a release the activation journal keeps (current, previous or
// candidate) depends on a provider qualification; each is validated again
// from its directory and must still be the one the journal recorded.
Result<bool> requiresRetainedProviderProfile(const Context& ctx, const Config& config);

}  // namespace zorv::manager
