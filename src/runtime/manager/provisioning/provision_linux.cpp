#include "runtime/manager/provisioning/provision_linux.hpp"

#include "runtime/manager/interim.hpp"

namespace zorv::manager {

// Host provisioning is not part of this build: nothing is read or written.
Result<ProvisionResult> ProvisionLinux(const Context&, std::string_view, std::string_view) {
  return fail(notExposedYet());
}

}  // namespace zorv::manager
