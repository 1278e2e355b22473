#pragma once

// The software lifecycle's answer to a device request whose operation
// begins with "software-": the device helper hands those here, never to the
// daemon. The operation runs in the helper's own root process, and every
// answer carries the software status and the project's journal beside the
// outcome.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/managerwire/request.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/control.hpp"

namespace zorv::manager {

class SoftwareUpdater;
struct SoftwarePaths;

// A control answer together with the failure of producing it: a response
// may carry its own `error` and still come with a failure of the call.
struct DeviceAnswer {
  ControlResponse response{};
  Status status{};
};

// The software status document; it takes no lock and changes nothing.
Result<SoftwareStatus> softwareStatus(const SoftwareUpdater& u, const Context& ctx);

// Builds the updater of the fixed installation from the enrollment and its
// private settings; the device path hands in the daemon's control client.
using SoftwareUpdaterBuilder =
    std::function<Result<std::shared_ptr<SoftwareUpdater>>(const Config&, const PrivateSettings&)>;

// What a software device request reads of its host.
struct SoftwareDeviceHost {
  uid_t effectiveUid = 0;
  // The fixed installation; never null.
  const SoftwarePaths* paths = nullptr;
  std::string privateSettings{"/etc/zorv-runtime-manager/private.json"};
  SoftwareUpdaterBuilder build{};
};

// Runs one software operation and fills the answer; the call itself fails
// only when the operation could not run at all, with an empty response.
DeviceAnswer softwareDeviceRequest(const Context& ctx, const Config& config,
                                   const managerwire::ManagerRequest& request,
                                   const SoftwareDeviceHost& host);

}  // namespace zorv::manager
