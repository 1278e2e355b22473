#pragma once

// Compiled (format 5) releases: where one keeps its programs, and the
// compiled part of an installed release's validation.

#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace zorv::manager {

struct Config;
struct Release;
struct CompiledReleaseCheck;

// <releaseRoot>/<release name>, plus "/payload" for a manifest of format 5:
// the directory whose bin/ holds the release's programs.
std::string compiledPayloadRoot(const Config& config, const Release& release);

// No compiled release can be confirmed yet, so every one is refused.
Result<Release> validateCompiledReleaseForPurpose(const Context& ctx, const CompiledReleaseCheck& check);

}  // namespace zorv::manager
