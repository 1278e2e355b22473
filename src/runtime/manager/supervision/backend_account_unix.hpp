#pragma once

// The account the backend runs under: its own unprivileged user and group in
// production, the Manager's own account only in development.

#include <cstdint>

#include "base/error.hpp"

namespace zorv::process {
struct Command;
}

namespace zorv::manager {

struct Config;
struct ProcessOptions;

Status validateBackendAccount(std::uint32_t uid, std::uint32_t gid, const Config& config);

// Gives the command the backend's credential and a process group of its own
// when an account is set; leaves it on the Manager's account otherwise.
Status configureProcessAccount(process::Command& cmd, const Config& config, const ProcessOptions& options);

}  // namespace zorv::manager
