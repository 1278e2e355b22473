#pragma once

// The gates that keep the Runtime's history readable across a release
// switch. Nothing can confirm a reader yet: each gate that would have to
// open the preserved archive refuses and changes nothing.

#include "base/context.hpp"
#include "base/error.hpp"
#include "runtime/manager/supervision/host_control.hpp"

namespace zorv::manager {

struct Config;
struct Manager;
struct PrepareResult;
struct Release;
struct Snapshot;
class SQLiteState;

// Whether the release reads the history the data holds, before that data is
// restored under it.
Status requirePreservedHistoryReader(const Context& ctx, const Manager& manager, const Release& release);

// Whether the release reads the history the preserved archive of the
// environment holds.
Status requireHistoryReader(const Context& ctx, const BackendEnvironment& environment, const Config& config,
                            const Release& release);

// A candidate that lists none of the history and internal-variable features
// needs no migration: (false, no error). Any other is refused unchanged.
PrepareResult prepareHistoryMappings(const Context& ctx, SQLiteState& state, const Release* current,
                                     const Snapshot& snapshot, const Release& candidate);

}  // namespace zorv::manager
