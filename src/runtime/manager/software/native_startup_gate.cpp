#include "runtime/manager/software/native_startup_gate.hpp"

#include "runtime/manager/interim.hpp"

namespace zorv::manager {

// The retained start-up check is not part of this build: while a native
// compatibility step is unfinished, no gated release starts.
Status verifyRetainedNativeStartup(const SoftwareUpdater&, const Context&, const nativeCompatibilityJournal&,
                                   const Release&) {
  return fail(notExposedYet());
}

}  // namespace zorv::manager
