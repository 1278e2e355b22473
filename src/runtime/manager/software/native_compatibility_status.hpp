#pragma once

// What the operator is shown before a native compatibility step, and which
// earlier enrollments a journaled step still accounts for.

#include <string_view>

namespace zorv::manager {

struct Config;

// Whether the digest an initial-owner receipt recorded belongs to the
// enrollment before the journaled step (or, for the steps that accept two
// predecessors, to one of them), while the journal accounts for the
// running enrollment.
bool nativeCompatibilityInitialOwnerConfig(std::string_view recordedDigest, const Config& running);

}  // namespace zorv::manager
