#pragma once

// The unit texts of the Manager service and of its recovery service. The
// writers compare installed units byte for byte, so the texts are exact.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zorv::manager {

struct Config;

// The service unit. An empty nativeSocketDirectory or softwareCheckExecutable
// leaves its lines out.
Result<std::string> SystemdUnit(const Config& config, std::string_view executable,
                                std::string_view configPath, std::string_view privateSettingsPath,
                                std::string_view nativeSocketDirectory,
                                std::string_view softwareCheckExecutable);

// The one-shot recovery unit that runs before the service.
Result<std::string> SoftwareRecoverySystemdUnit(std::string_view recoveryExecutable, const Config& config);

// An absolute, clean path as one double-quoted unit-file word.
Result<std::string> unitPath(std::string_view path);

// The directory of the native renderer's socket must hold a socket path and
// stay apart from the Manager's protected trees.
Status nativeSocketPath(std::string_view directory, const Config& config);

}  // namespace zorv::manager
