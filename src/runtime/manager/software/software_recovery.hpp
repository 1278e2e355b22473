#pragma once

// The daemon's start-up decision about an unfinished Manager software
// operation: a Manager whose software journal was never created starts
// normally.

#include <functional>
#include <memory>

#include "base/error.hpp"
#include "runtime/manager/config.hpp"

namespace zorv::manager {

class SoftwareUpdater;

using SoftwareUpdaterFactory =
    std::function<Result<std::shared_ptr<SoftwareUpdater>>(const Config&, const PrivateSettings&)>;

// Whether <stateRoot>/data/software-state.json exists, looked up without
// following a link (a dangling link exists).
Result<bool> softwareStateExists(const Config& config);

// Whether the first boot pass may only observe the Runtime: a Manager whose
// software journal was never created starts normally; otherwise the journal
// says which code must be running and whether the Runtime may be started.
// build makes the platform's updater; it is asked only when the journal
// exists.
Result<bool> PlatformSoftwareStartup(const Config& config, const PrivateSettings& settings,
                                     const SoftwareUpdaterFactory& build);

}  // namespace zorv::manager
