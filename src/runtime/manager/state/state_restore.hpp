#pragma once

// Putting the Runtime's state back to a verified archive. The live state is
// never edited in place: the restored data tree is built beside it, the plan
// is recorded in <stateRoot>/data/state-restore.json, and the directories are
// swapped in journaled phases, each saved only after the step it records is
// durable. A crash at any point leaves a journal from which the same phases
// resume; until they reach "complete" the gate keeps the Runtime stopped.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fs/fs.hpp"
#include "base/json/record.hpp"
#include "core/database/digest.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/state/state_records.hpp"
#include "runtime/manager/state/state_sqlite.hpp"

namespace zorv::manager {

// The journal's read bound; its writer keeps it too.
inline constexpr std::size_t kStateRestoreLimit = 1048576;
// The bound of the environment files a restore reads and writes.
inline constexpr std::size_t kBackendEnvironmentLimit = 65536;

inline constexpr std::string_view kPhasePrepared = "prepared";
inline constexpr std::string_view kPhaseOldMoved = "old-moved";
inline constexpr std::string_view kPhaseNewMoved = "new-moved";
inline constexpr std::string_view kPhaseComplete = "complete";

struct stateRestoreJournal {
  json::Int formatVersion = 0;
  Identity identity;
  // The restore id, naming the staged and previous trees and the two
  // environment files.
  std::string id;
  Snapshot snapshot;
  std::string phase;
  std::vector<database::TableDigest> tables;
  std::map<std::string, stateFile> files;
  // "mysql" for a shadow-schema restore; empty for SQLite.
  std::string storageProvider;

  friend bool operator==(const stateRestoreJournal&, const stateRestoreJournal&) = default;
};

constexpr auto jsonFields(json::Tag<stateRestoreJournal>) {
  using json::field;
  using J = stateRestoreJournal;
  return json::record<J>("stateRestoreJournal", field("formatVersion", &J::formatVersion),
                         json::embed(&J::identity), field("id", &J::id), field("snapshot", &J::snapshot),
                         field("phase", &J::phase), field("tables", &J::tables), field("files", &J::files),
                         field("storageProvider", &J::storageProvider, json::omitEmpty));
}

// What a restore needs of the controller: the enrollment, the private
// settings and the controller's document writer.
struct restoreScope {
  const Config& config;
  const SQLiteStateOptions& options;
  const DocumentWriter& write;
};

// A verified archive as the restore takes it over: the directory it was
// extracted into (database.gz, private-environment.json, state/data/) and
// its manifest's digests, inventory and provider.
struct verifiedRestoreSource {
  std::string directory;
  std::vector<database::TableDigest> tables;
  std::map<std::string, stateFile> files;
  std::string storageProvider;
};

// The journal of the enrollment, or nothing when there is none.
Result<std::optional<stateRestoreJournal>> loadStateRestore(const Config& config);

// The restore gate: no journal or a "complete" one, and no MySQL restore
// workspace.
Status stateRestoreComplete(const Config& config);

// Sets the journal's phase and writes it whole, 0600.
Status saveRestore(const restoreScope& scope, stateRestoreJournal& journal, std::string_view phase);

// Carries the journal from its phase to "complete"; the first failure leaves
// it in the phase reached.
Status finishRestore(const Context& ctx, const restoreScope& scope, stateRestoreJournal& journal);

// The restored tree holds exactly the journal's files, with their sizes and
// digests, and its database the journal's table digests.
Status verifyRestoredTree(const Context& ctx, const restoreScope& scope, const stateRestoreJournal& journal,
                          std::string_view directory);

// Copies a verified data tree into the opened destination directory; a
// missing source copies nothing. Every entry is made beneath the
// destination's handle, so a link swapped in for it leads nowhere else.
Status copyStateData(const Context& ctx, std::string_view source, const fs::File& destination);

// Whether path is a real directory, looked at without following a link:
// missing is false, anything but a directory "state directory is not a
// real directory".
Result<bool> regularDirectory(std::string_view path);

// The journal a restore would write for source, in the phase that encodes
// longest, refused when it would not fit its reader's bound: a journal the
// gate cannot read would keep the Runtime stopped for good.
Status checkRestoreJournalBound(const Config& config, const verifiedRestoreSource& source,
                                const Snapshot& snapshot);

// The restore after the archive was verified and the owner lock taken:
// steps from the current environment to the finished swap.
Status restoreVerified(const Context& ctx, const restoreScope& scope, const Snapshot& snapshot,
                       const verifiedRestoreSource& source);

// Removes every <runtimeDataRoot>/.restore-state-* beneath the opened root,
// links as themselves. Only called once the gate passed, when no journal
// owns any of them.
Status removeRestoreLeftovers(const Config& config);

// Resumes an interrupted restore, or settles a MySQL workspace left without
// a pending journal. The caller holds the state-operation lock.
Status recoverRestoreLocked(const Context& ctx, const restoreScope& scope);

namespace detail {
// Test seam: called as a restore reaches each stage: "verified" once the
// archive is verified and extracted, then with every phase the journal is
// saved in ("prepared", "old-moved", "new-moved", "complete").
void setRestoreStepHook(std::function<void(std::string_view step)> hook);
}  // namespace detail

}  // namespace zorv::manager
