#pragma once

// The device helper: the enrolled SSH operator account hands one Manager
// request to the Manager through sudo. Manager software operations go to the
// software lifecycle, everything else to the control daemon as one control
// request; the answer is printed as one control response.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/io/reader.hpp"
#include "core/managerwire/request.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/control.hpp"
#include "runtime/manager/software/software_device.hpp"
#include "runtime/manager/sudoers_rule.hpp"

namespace zorv::manager {

inline constexpr std::string_view kEnrollmentPath = "/etc/zorv-runtime-manager/enrollment.json";
// The most bytes of one device request.
inline constexpr std::size_t kMaxDeviceRequestBytes = 1048576;

using SoftwareDeviceRoute =
    std::function<DeviceAnswer(const Context&, const Config&, const managerwire::ManagerRequest&)>;
using TextSink = std::function<Status(std::string_view)>;

// The fixed Linux installation's software updater, with the daemon's control
// client to ask the running Manager who it is.
Result<std::shared_ptr<SoftwareUpdater>> linuxSoftwareUpdater(const Config& config,
                                                              const PrivateSettings& settings);
// The software operations of this root process on the fixed installation.
DeviceAnswer linuxSoftwareDeviceRequest(const Context& ctx, const Config& config,
                                        const managerwire::ManagerRequest& request);

// One strict request of at most kMaxDeviceRequestBytes, with the result of
// its validation.
Result<managerwire::ManagerRequest> DecodeDeviceRequest(std::string_view bytes);

// Routes a request of callerUid, which must be the enrolled operator. A
// refusal of the routing itself comes with an empty response.
DeviceAnswer ProxyDeviceRequest(const Context& ctx, std::uint32_t callerUid, const Config& config,
                                const managerwire::ManagerRequest& request,
                                const SoftwareDeviceRoute& software = linuxSoftwareDeviceRequest);

// Prints the response; an `error` inside it then fails the run with that
// code and message, so that the caller's envelope repeats it.
Status printControlResponse(const TextSink& out, const ControlResponse& response);

// What the helper run reads and writes; the program passes the real ones.
struct HelperRun {
  uid_t effectiveUid = 0;
  // SUDO_UID; nullopt when it is not set.
  std::optional<std::string> sudoUid{};
  io::Reader& input;
  TextSink output;
  std::string enrollmentPath{kEnrollmentPath};
  SoftwareDeviceRoute software = linuxSoftwareDeviceRequest;
};

Status enrolledRequest(const Context& ctx, const HelperRun& run);

}  // namespace zorv::manager
