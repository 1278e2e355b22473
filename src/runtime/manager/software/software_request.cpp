#include "runtime/manager/software/software_request.hpp"

#include "runtime/manager/interim.hpp"

namespace zorv::manager {

// The software lifecycle is not part of this build: the request file is not
// read.
DeviceAnswer SoftwareRequestLinux(const Context&, std::string_view) {
  return DeviceAnswer{.status = fail(notExposedYet())};
}

}  // namespace zorv::manager
