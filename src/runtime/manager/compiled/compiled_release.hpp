#pragma once

// Where a compiled (format 5) release keeps its programs.

#include <string>

namespace zorv::manager {

struct Config;
struct Release;

// <releaseRoot>/<release name>, plus "/payload" for a manifest of format 5:
// the directory whose bin/ holds the release's programs.
std::string compiledPayloadRoot(const Config& config, const Release& release);

}  // namespace zorv::manager
