#pragma once

// remote-web-enroll: remote HTTPS access prepared for one backend data root
// while its Runtime is stopped.

#include <span>
#include <string>

#include "base/error.hpp"
#include "runtime/cmd/zorv-runtime-manager/cli.hpp"

namespace zorv::cli {

// Parses args with the verb's own flag set, reads the requested setup from
// setupInput and prints the set-up's receipt on io's standard output.
Status provisionRemoteWebCommand(std::span<const std::string> args, const fs::File& setupInput, Io& io);

// The verb, reading standard input.
Status remoteWebEnroll(Invocation& inv);

}  // namespace zorv::cli
