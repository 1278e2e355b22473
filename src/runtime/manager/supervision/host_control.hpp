#pragma once

// Host control: the directory tree through which the unprivileged Runtime
// backend asks the root Manager for host changes, and the backend
// environment variables that point it there. Active only when the
// enrollment's hostControl flag is set.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/process/tools.hpp"

namespace zorv::manager {

struct Config;

using BackendEnvironment = std::map<std::string, std::string>;

inline constexpr std::string_view kHostControlEnableVariable = "ZORV_GO_ENABLE_HOST_CONTROL";
inline constexpr std::string_view kSystemActionDirVariable = "ZORV_GO_SYSTEM_ACTION_DIR";
inline constexpr std::string_view kNetworkControlDirVariable = "ZORV_GO_NETWORK_CONTROL_DIR";

// "host-control" beside the Runtime data root.
std::string hostControlRoot(const Config& config);

// The three variables that tell the backend where to write; none when host
// control is off.
std::optional<BackendEnvironment> hostControlEnvironment(const Config& config);

// Completes a backend environment with the host-control variables, refusing
// values that point elsewhere, or any value at all when host control is off.
Status bindHostControlEnvironment(BackendEnvironment& env, const Config& config);

// A backup's environment with its host-control variables replaced by those
// of the current enrollment.
BackendEnvironment restoredHostControlEnvironment(const BackendEnvironment& env, const Config& config);

Status validateHostControlRoot(const Config& config);
Status validateHostControlBoundaries(const Config& config);

// Creates and verifies the host-control tree for the backend account; in
// production also requires the host tools of `tools` to be trusted
// executables.
Status prepareHostControl(uid_t backendUid, gid_t backendGid, const Config& config,
                          const process::Tools& tools = process::Tools::production());

}  // namespace zorv::manager
