#pragma once

// While a native compatibility step is unfinished, the one project release
// that may still start: the exact retained active release, with the
// recorded policy, Manager and recovery executable.

#include "base/context.hpp"
#include "base/error.hpp"

namespace zorv::manager {

class SoftwareUpdater;
struct Release;
struct nativeCompatibilityJournal;

// journal is the unfinished native compatibility journal; no error means
// the release may start.
Status verifyRetainedNativeStartup(const SoftwareUpdater& u, const Context& ctx,
                                   const nativeCompatibilityJournal& journal, const Release& release);

}  // namespace zorv::manager
