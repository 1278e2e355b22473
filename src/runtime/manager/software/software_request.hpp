#pragma once

// One signed Manager software operation, named by a request file of the
// root operator, answered as a control response.

#include <string_view>

#include "base/context.hpp"
#include "runtime/manager/software/software_device.hpp"

namespace zorv::manager {

DeviceAnswer SoftwareRequestLinux(const Context& ctx, std::string_view requestPath);

}  // namespace zorv::manager
