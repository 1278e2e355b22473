#include "runtime/manager/software/software_bootstrap_linux.hpp"

#include "runtime/manager/interim.hpp"

namespace zorv::manager {

// The bootstrap is not part of this build: nothing is read or written.
Result<SoftwareBootstrapResult> BootstrapSoftwareLinux(const Context&, std::string_view, std::string_view,
                                                       bool, const SoftwareBootstrapHost&) {
  return fail(notExposedYet());
}

}  // namespace zorv::manager
