#pragma once

// The gates a converted device's initial migration puts before a start of
// the backend, before the first release switch and before the first
// production start without a backend process record; and the reader of the
// root-private policy files of the legacy takeover.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "runtime/manager/releases/activation.hpp"

namespace zorv::manager {

struct Config;
struct Release;
struct SQLiteStateOptions;
struct InitialOwnerHost;
class LegacyController;

const InitialOwnerHost& productionInitialOwnerHost();

// No migration, or a complete one.
Status migrationNotPending(const Config& config);

// Until the current backend was first admitted, the only change a converted
// device accepts is the migration's signed candidate onto the state the
// migration verified. The host's table and clock reach the original cutover
// recovery gate.
Status validateMigrationChange(const Context& ctx, const Config& config, const Release& candidate,
                               const InitialOwnerHost& host = productionInitialOwnerHost());

// The stop evidence of a converted production device without a backend
// process record: under the Runtime owner lock (taken with the options'
// backend account), the completed migration, its unchanged release, its
// candidate and cutover records, the verified stop of the old installation
// and the migrated database.
Result<StopEvidence> initialMigrationExitEvidence(
    const Context& ctx, LegacyController* legacy, const Config& config, const SQLiteStateOptions& options,
    const InitialOwnerHost& host = productionInitialOwnerHost());

// The bytes of a root-private regular file at an absolute, normalized path
// trusted by the production rule in every mode, at most limit bytes.
Result<std::string> privateMigrationFile(std::string_view path, std::size_t limit);

}  // namespace zorv::manager
