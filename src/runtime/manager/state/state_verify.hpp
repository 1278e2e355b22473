#pragma once

// Verification of a state archive, exactly as a restore reads it: decrypted,
// unpacked member by member against the manifest, the environment and the
// OPC UA client identity checked, and the SQL archive imported into a scratch
// database whose table digests must equal the recorded ones. The verifier
// takes no lock; its callers hold the state-operation lock.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/database/digest.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/state/state_manifest.hpp"
#include "runtime/manager/state/state_records.hpp"

namespace zorv::database {
class SealedKey;
}

namespace zorv::manager {

class SQLiteState;

// A verified archive unpacked: dir (inside the scratch directory, named
// ".restore-<random>") holds every member but manifest.json at its member
// path. The caller removes dir when done with it.
struct VerifiedSnapshot {
  std::string dir;
  stateManifest manifest;
};

// Verifies the published archive <stateRoot>/backups/<id>.zorvstate, the id
// as the reference gives it.
Result<VerifiedSnapshot> verify(const Context& ctx, const SQLiteState& state, const Snapshot& snapshot);

// Verifies the archive at path, unpacking into <stateRoot>/cache.
Result<VerifiedSnapshot> verifyFile(const Context& ctx, const SQLiteState& state, const Snapshot& snapshot,
                                    std::string_view path);

// Verifies the archive at path, unpacking into scratchDir. On failure nothing
// of the extraction, the decrypted plaintext or the scratch database remains.
// sealedWith: the key of an archive this process has just sealed, used in
// place of a derivation when the file's header is still the one sealed.
Result<VerifiedSnapshot> verifyFileAt(const Context& ctx, const SQLiteState& state, const Snapshot& snapshot,
                                      std::string_view path, std::string_view scratchDir,
                                      database::SealedKey* sealedWith = nullptr);

// The same for a caller that holds the enrollment and the backup passphrase
// rather than the controller.
Result<VerifiedSnapshot> verifyFileAt(const Context& ctx, const Config& config, std::string_view passphrase,
                                      const Snapshot& snapshot, std::string_view path,
                                      std::string_view scratchDir, database::SealedKey* sealedWith = nullptr);

// Verifies the archive at path whose digest the caller has just taken from
// the file itself to make the reference: the file is not hashed again.
Result<VerifiedSnapshot> verifyHashedAt(const Context& ctx, const SQLiteState& state,
                                        const Snapshot& snapshot, std::string_view path,
                                        std::string_view scratchDir);

// Imports <dir>/database.gz into a new SQLite database <dir>/.verified.sqlite
// at the current schema and compares its table digests with expected. The
// scratch database is removed, -wal and -shm included, on every path.
Status verifyStateDatabase(const Context& ctx, std::string_view dir,
                           std::span<const database::TableDigest> expected);

namespace detail {
// Test seam: called as a verification reaches "hashed" (the archive's digest
// matched) and "extracted" (every member unpacked); a context ended there is
// what the rest of the verification sees.
void setVerifyStepHook(std::function<void(std::string_view step)> hook);
}  // namespace detail

}  // namespace zorv::manager
