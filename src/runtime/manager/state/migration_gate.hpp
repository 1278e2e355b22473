#pragma once

// The gates a converted device's initial migration puts before a release
// switch. The migration journal is not read yet: only its absence is
// confirmed, and anything else refuses as an unfinished migration does.

#include "base/context.hpp"
#include "base/error.hpp"

namespace zorv::manager {

struct Config;
struct Release;

// Passes when <stateRoot>/data/initial-migration.json does not exist (looked
// at without following a link); any other finding, a failed look included,
// refuses.
Status validateMigrationChange(const Context& ctx, const Config& config, const Release& candidate);
// The same finding for a start of the backend.
Status initialMigrationAbsent(const Config& config);

}  // namespace zorv::manager
