#pragma once

// The gates that keep the Runtime's history readable across a release
// switch: a release runs only on an archive whose stored kinds of data it
// reads, and a release that needs the history schema starts only on an
// archive that has it, which an older archive gets by a migration proven
// against the backup taken just before.

#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/database/sql.hpp"
#include "runtime/manager/supervision/host_control.hpp"

namespace zorv::manager {

struct Config;
struct Manager;
struct PrepareResult;
struct Release;
struct Snapshot;
class PlainStateController;
class SQLiteState;
class StateController;

// Set by a caller that keeps the Runtime backend from starting while it
// reads, its stop proved: the preserved SQLite archive is then opened so
// that the open needs no write, as on a data root mounted read-only.
struct heldHistoryArchiveContextKey {
  using Value = bool;
};

// The archive the environment designates, opened to read what it requires.
// No handle and no error: no SQLite archive exists yet. The caller closes
// the handle.
Result<std::optional<database::DB>> openHistoryAdmissionDatabase(const Context& ctx,
                                                                 const BackendEnvironment& environment,
                                                                 const Config& config);

// The storage features a new Manager must serve for the preserved archive;
// none when no archive exists yet.
Result<std::vector<std::string>> preservedHistoryRequirements(const Context& ctx,
                                                              const BackendEnvironment& environment,
                                                              const Config& config);

// Whether the release reads the history the preserved archive of the
// environment holds.
Status requireHistoryReader(const Context& ctx, const BackendEnvironment& environment, const Config& config,
                            const Release& release);

// The plain controller beneath every wrapper of an operation, or none.
const PlainStateController* unwrapStateController(const StateController* state);

// The reader check of the Manager's own release, with the private
// environment of the plain controller beneath the Manager's wrappers; a
// Manager without one is checked as having no private environment.
Status requirePreservedHistoryReader(const Context& ctx, const Manager& manager, const Release& release);

// The reader check, then, for a release that needs the history schema, an
// archive that holds it: all of it, or all but recipe_combinations for the
// retained boot of the very release the context's boot scope names.
Status requireReadyHistoryReader(const Context& ctx, const BackendEnvironment& environment,
                                 const Config& config, const Release& release);

// A candidate that lists none of the history and internal-variable features
// needs no migration: (false, no error). Otherwise, under both state locks,
// an archive short of the full schema is migrated against the verified
// snapshot; once the migration began the result says the state may have
// changed, also beside an error.
PrepareResult prepareHistoryMappings(const Context& ctx, SQLiteState& state, const Release* current,
                                     const Snapshot& snapshot, const Release& candidate);

}  // namespace zorv::manager
