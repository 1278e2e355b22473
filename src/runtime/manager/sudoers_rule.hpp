#pragma once

// The one sudo rule of the device helper: the enrolled SSH operator may run
// it as root, without a password and without arguments. The helper obeys it;
// host provisioning writes it.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zorv::manager {

inline constexpr std::string_view kDeviceHelperPath = "/usr/local/libexec/zorv-runtime-control";

// The sudoers line that lets account run the helper as root, without a
// password and without arguments.
Result<std::string> SudoersRule(std::string_view account);

}  // namespace zorv::manager
