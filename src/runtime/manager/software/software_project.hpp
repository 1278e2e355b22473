#pragma once

// The gate a project release passes before it is activated, recovered or
// started when it relies on the protected recovery bootstrap.

#include "base/context.hpp"
#include "base/error.hpp"

namespace zorv::manager {

struct Config;
struct Release;

// Passes at once in development and for a release that does not require
// "recovery-bootstrap-v1". Otherwise the protected recovery executable must be
// a known signed Manager; nothing can confirm that yet, so it refuses.
Status checkReleaseRecovery(const Context& ctx, const Config& config, const Release& release);

}  // namespace zorv::manager
