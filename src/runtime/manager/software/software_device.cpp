#include "runtime/manager/software/software_device.hpp"

#include "runtime/manager/interim.hpp"

namespace zorv::manager {

// The software lifecycle's device operations are not part of this build:
// the request is refused before anything is read or touched.
DeviceAnswer softwareDeviceRequest(const Context&, const Config&, const managerwire::ManagerRequest&) {
  return DeviceAnswer{.status = fail(notExposedYet())};
}

}  // namespace zorv::manager
