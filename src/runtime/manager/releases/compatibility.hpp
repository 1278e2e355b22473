#pragma once

// Whether a verified, authentic release suits this device: its platform,
// features, provider, host-control set-up and protocols. Reads no file.

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace zorv::manager {

struct Config;
struct Manifest;

Status Compatible(const Config& config, const Manifest& manifest);
// The gate of compiled presentation stages; the same as Compatible here.
Status compatibleCompiledStage(const Config& config, const Manifest& manifest);
// hostControl asks for the host-control agreement (only the Viewer skips it).
Status compatibleManifest(const Config& config, bool hostControl, const Manifest& manifest);
// Without a supported list (not the same as an empty one) this Manager's
// own lists apply.
Status compatibleManifestWithSupport(const Config& config, bool hostControl,
                                     const std::optional<std::vector<std::string>>& supported,
                                     bool skipProvider, const Manifest& manifest);

}  // namespace zorv::manager
