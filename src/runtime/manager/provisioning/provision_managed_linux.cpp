#include "runtime/manager/provisioning/provision_managed_linux.hpp"

#include "runtime/manager/interim.hpp"

namespace zorv::manager {

// Managed provisioning is not part of this build: nothing is read or
// written.
Result<ManagedProvisionResult> ProvisionManagedLinux(const Context&, std::string_view, std::string_view,
                                                     bool) {
  return fail(notExposedYet());
}

}  // namespace zorv::manager
