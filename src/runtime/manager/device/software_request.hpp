#pragma once

// One signed Manager software operation, named by a request file of the
// root operator, answered as a control response. The request runs in this
// process through the device helper's own path, restricted to the software
// operations.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "runtime/manager/device/device.hpp"
#include "runtime/manager/software/software_device.hpp"

namespace zorv::manager {

// What a request run reads of its host; the command passes the real ones.
struct SoftwareRequestHost {
  uid_t effectiveUid = 0;
  std::string enrollmentPath{kEnrollmentPath};
  SoftwareDeviceRoute software = linuxSoftwareDeviceRequest;
};

DeviceAnswer SoftwareRequestLinux(const Context& ctx, std::string_view requestPath);
DeviceAnswer softwareRequest(const Context& ctx, std::string_view requestPath,
                             const SoftwareRequestHost& host);

}  // namespace zorv::manager
