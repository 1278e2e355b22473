#pragma once

// The software lifecycle's answer to a device request whose operation
// begins with "software-": the device helper hands those here, never to the
// daemon.

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/managerwire/request.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/control.hpp"

namespace zorv::manager {

// A control answer together with the failure of producing it: a response
// may carry its own `error` and still come with a failure of the call.
struct DeviceAnswer {
  ControlResponse response{};
  Status status{};
};

DeviceAnswer softwareDeviceRequest(const Context& ctx, const Config& config,
                                   const managerwire::ManagerRequest& request);

}  // namespace zorv::manager
