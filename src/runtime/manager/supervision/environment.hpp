#pragma once

// The backend's environment, built from scratch at each launch: a fixed
// base, the allow-listed backend settings and the native renderer entries.
// Nothing of the Manager's own environment reaches the backend.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "runtime/manager/supervision/host_control.hpp"

namespace zorv::manager {

struct Config;
struct ProcessOptions;

// The longest value a backend setting may have.
inline constexpr std::size_t kBackendSettingLimit = 8192;
// The read bound of the override file, which its writers keep as well.
inline constexpr std::size_t kBackendEnvironmentReadLimit = 65536;
inline constexpr std::string_view kFrameOriginsVariable = "FRAME_ALLOWED_ORIGINS";

// <stateRoot>/data/backend-environment.json: when present, the complete
// backend settings in place of the private settings' map.
std::string backendEnvironmentPath(const Config& config);

// The allow-list and bounds of the backend settings, the single database
// provider and the frame-origin policy.
Status validateBackendEnvironment(const BackendEnvironment& settings);

// The effective backend settings: <stateRoot>/data/backend-environment.json
// when it exists (replacing `settings` whole), else a copy of `settings`;
// checked and completed with the host-control variables.
Result<BackendEnvironment> loadBackendEnvironment(const BackendEnvironment& settings, const Config& config);

// NAME=value entries: PATH, LANG, HOME, TMPDIR, then one per setting in
// ascending name order.
std::vector<std::string> processEnvironment(const BackendEnvironment& settings,
                                            std::string_view runtimeDataRoot);

// The native renderer's socket directory and account, when the options name
// a socket directory.
Result<std::vector<std::string>> nativeProcessEnvironment(const Config& config,
                                                          const ProcessOptions& options);

}  // namespace zorv::manager
