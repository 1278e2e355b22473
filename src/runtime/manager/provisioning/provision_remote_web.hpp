#pragma once

// Offline remote HTTPS access asked for at provisioning is set up by the
// freshly copied Manager executable itself, run once more under the backend
// account (the owner of the Runtime's private data) with the setup on its
// input and its receipt on its output.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/process/process.hpp"
#include "base/time/clock.hpp"
#include "core/remoteweb/config.hpp"
#include "runtime/manager/software/software.hpp"
#include "runtime/manager/software/software_paths.hpp"

namespace zorv::manager {

struct Config;
struct PrivateSettings;

// The child's arguments, only for the fixed production enrollment of paths,
// an executable in its code root and an unprivileged backend account apart
// from the operator.
Result<std::vector<std::string>> provisionRemoteWebArguments(std::string_view executable,
                                                             const remoteweb::Setup& setup,
                                                             const Config& config,
                                                             const PrivateSettings& settings,
                                                             const SoftwarePaths& paths);

// The child: the executable with those arguments, the backend's base
// environment and nothing of ours, the backend account in a process group
// of its own.
Result<process::Command> provisionRemoteWebCommand(std::string_view executable, const remoteweb::Setup& setup,
                                                   const Config& config, const PrivateSettings& settings,
                                                   const SoftwarePaths& paths);

// Runs the child with the setup as compact JSON on its input and returns
// its receipt, once it is verified against the setup at the clock's time.
Result<remoteweb::Report> runProvisionRemoteWeb(const Context& ctx, std::string_view executable,
                                                const Config& config, const PrivateSettings& settings,
                                                const remoteweb::Setup& setup, const SoftwarePaths& paths,
                                                const SoftwareTimings& timings = {},
                                                const time::Clock& clock = time::systemClock());

}  // namespace zorv::manager
