#include "runtime/manager/state/initialization.hpp"

#include "runtime/manager/interim.hpp"

namespace zorv::manager {

// Neither action reads or writes the archive until the initialization is
// built: "status" could only guess.
Result<managerwire::InitializationStatus> InitializeRuntime(const Context&, const Manager&,
                                                            const managerwire::ManagerInitialization&) {
  return fail(notExposedYet());
}

}  // namespace zorv::manager
