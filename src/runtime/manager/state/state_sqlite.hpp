#pragma once

// The state controller: the one object with custody of the Runtime backend's
// private state, which is three things kept together: the archive database
// (<runtimeDataRoot>/data/archive.sqlite, or a MySQL schema when the backend
// environment names one), the private data tree <runtimeDataRoot>/data and
// the backend environment. It is immutable once built and keeps nothing
// between operations: each one reads the files again and takes its own locks,
// the state-operation lock before the Runtime owner lock, never waiting.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time/time.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/state/state_records.hpp"

namespace zorv::crypto {
class Sha256Pipeline;
}

namespace zorv::fs {
class File;
}  // namespace zorv::fs

namespace zorv::manager {

struct SQLiteStateOptions {
  // The private portable backup passphrase: 16 to 4096 bytes, the key
  // material of every state archive.
  std::string Passphrase;
  // The backend environment of the private settings.
  BackendEnvironment PrivateEnvironment;
  // The backend account; 0 with GID 0 means no account of its own
  // (development only).
  std::uint32_t UID = 0;
  std::uint32_t GID = 0;
  // The Manager-only MySQL administration URL; never given to the backend.
  // May be empty.
  std::string MySQLAdminURL;
};

class SQLiteState;
class StateNeighbours;
struct InitialOwnerHost;
const InitialOwnerHost& productionInitialOwnerHost();

// Builds the controller from the private settings and the enrollment; tests
// build a type T derived from it.
template <class T = SQLiteState>
Result<std::shared_ptr<T>> NewSQLiteState(std::string passphrase, BackendEnvironment privateEnvironment,
                                          std::uint32_t uid, std::uint32_t gid, std::string mysqlAdminURL,
                                          const Config& config, std::shared_ptr<StateNeighbours> neighbours);

// The gates other subsystems own that a change of the state passes through.
// The controller only calls them, in its own order.
class StateNeighbours {
 public:
  virtual ~StateNeighbours() = default;
  // Whether the first change of a converted device installs exactly the
  // migration's candidate onto the state the migration verified.
  virtual Status validateMigrationChange(const Context& ctx, const Config& config,
                                         const Release& candidate) = 0;
  // Whether the release reads the history the preserved archive holds.
  virtual Status requireHistoryReader(const Context& ctx, const BackendEnvironment& environment,
                                      const Config& config, const Release& release) = 0;
  // Brings the archive to the history schema the candidate needs, proven
  // against the snapshot taken in this activation.
  virtual PrepareResult prepareHistoryMappings(const Context& ctx, SQLiteState& state, const Release* current,
                                               const Snapshot& snapshot, const Release& candidate) = 0;
};

// The production gates: each calls its owner's function; the host reaches
// the migration gate.
std::shared_ptr<StateNeighbours> productionStateNeighbours(
    const InitialOwnerHost& host = productionInitialOwnerHost());

// "mysql" when the environment's ZORV_GO_DATABASE_URL holds a value, else
// "sqlite" (absent and empty alike).
std::string_view databaseProvider(const BackendEnvironment& environment);

// The names directly under the data tree that no backup, restore or tree
// check carries: the database with its side files, and the lock and request
// files of the running backend. Deeper down the same names are ordinary
// files.
bool transientDataName(std::string_view name);

// Whether name may be a member of a state archive: "database.gz",
// "private-environment.json", or a clean "state/data/<path>" whose every
// segment is an identifier, that is no transient file at the top of the data
// tree and no "runtime-inventory.json" at any depth.
bool validStateName(std::string_view name);

// Size and SHA-256 of a state file read to its end. The entry must be a
// regular file, never followed through a link, and the file read must be the
// one examined; a pipe swapped in between never blocks the read. Cancelling
// ctx stops the read with the context's error. Given a pipeline, the file is
// hashed on its thread while the next chunk is read.
Result<stateFile> fileHashContext(const Context& ctx, std::string_view path,
                                  crypto::Sha256Pipeline* pipeline = nullptr);

inline constexpr std::uint64_t kNoHashLimit = UINT64_MAX;
// The same of a file the caller opened and checked, read from its offset to
// its end, or to one byte past `limit`: a size above limit tells a file that
// outgrew it without reading the rest.
Result<stateFile> fileHashContext(const Context& ctx, const fs::File& file,
                                  std::uint64_t limit = kNoHashLimit,
                                  crypto::Sha256Pipeline* pipeline = nullptr);

class SQLiteState : public PlainStateController {
 public:
  // Validates the change, then lets the history gate prepare the archive;
  // the gate's two results come back unchanged.
  PrepareResult Prepare(const Context& ctx, const Release* current, const Release& candidate,
                        const manager::Snapshot& snapshot) override;
  // Whether the state may move from current to candidate. Takes no lock.
  Status ValidateChange(const Context& ctx, const Release* current, const Release& candidate) override;

  [[nodiscard]] const BackendEnvironment& privateEnvironment() const override {
    return options_.PrivateEnvironment;
  }
  [[nodiscard]] const Config& config() const override { return config_; }
  [[nodiscard]] time::Instant now() const override;
  [[nodiscard]] const SQLiteStateOptions& options() const { return options_; }
  [[nodiscard]] BackendAccount backendAccount() const override { return {options_.UID, options_.GID}; }

  // <stateRoot>/data/state-operation.lock, opened anew at each call, so a
  // second holder fails at once also within this process.
  Result<std::function<void()>> operationLock() override;
  // The Runtime owner lock; any failure reads "Runtime must be verified
  // stopped before state snapshot/restore".
  Result<std::function<void()>> ownerLock() override;
  // The offline state backup: under the state-operation lock, past the
  // restore gate and with the Runtime owner lock held, so the backend cannot
  // start while its state is read. Both locks are released on every path.
  Result<manager::Snapshot> Snapshot(const Context& ctx, const Release* current) override;
  // The online backup beside the running backend: the state-operation lock
  // and the restore gate, never the owner lock.
  Result<manager::Snapshot> SnapshotLive(const Context& ctx, const Release* current) override;
  // Backup retention: removes the backups past the enrollment's retention
  // period once every backup has verified; the ids removed come back in
  // removal order, also beside an error.
  PruneResult Prune(const Context& ctx) override;
  Status RecoverBackupWorkspace() override;
  Result<database::DB> openStateDatabase(const Context& ctx, const BackendEnvironment& environment) override;
  Status ReplaceRuntimeProject(const Context& ctx, database::DB& db, std::string_view panelId,
                               time::Instant now, const runtimecatalog::Catalog& catalog) override;

  // Puts the state back to a published archive: verified completely, built
  // beside the live state and swapped in journaled phases.
  Status Restore(const Context& ctx, const manager::Snapshot& snapshot) override;
  // The restore gate of the enrollment (stateRestoreComplete of
  // state_restore).
  Status stateRestoreComplete() override;
  // Takes the state-operation lock and resumes an interrupted restore, or
  // settles a MySQL restore workspace left without one. Nothing in the
  // Manager calls it on its own.
  Status RecoverRestore(const Context& ctx);

 protected:
  // Built by NewSQLiteState only, after its checks.
  SQLiteState(Config config, SQLiteStateOptions options, std::shared_ptr<StateNeighbours> neighbours);
  template <class T>
  friend Result<std::shared_ptr<T>> NewSQLiteState(std::string passphrase,
                                                   BackendEnvironment privateEnvironment, std::uint32_t uid,
                                                   std::uint32_t gid, std::string mysqlAdminURL,
                                                   const Config& config,
                                                   std::shared_ptr<StateNeighbours> neighbours);

  // The durable JSON writer of the controller's documents (atomicJSON's).
  [[nodiscard]] const DocumentWriter& writer() const { return write_; }

 private:
  // The writer both backups share; live marks the online one.
  Result<manager::Snapshot> snapshot(const Context& ctx, const Release* current, bool live);

  Config config_;
  SQLiteStateOptions options_;
  DocumentWriter write_;
  std::shared_ptr<StateNeighbours> neighbours_;
};

// The checks of NewSQLiteState, in order: the passphrase's length, the
// enrollment, the private backend environment and the backend account.
Status checkSQLiteState(const SQLiteStateOptions& options, const Config& config,
                        const StateNeighbours* neighbours);

template <class T>
Result<std::shared_ptr<T>> NewSQLiteState(std::string passphrase, BackendEnvironment privateEnvironment,
                                          std::uint32_t uid, std::uint32_t gid, std::string mysqlAdminURL,
                                          const Config& config, std::shared_ptr<StateNeighbours> neighbours) {
  SQLiteStateOptions options{.Passphrase = std::move(passphrase),
                             .PrivateEnvironment = std::move(privateEnvironment),
                             .UID = uid,
                             .GID = gid,
                             .MySQLAdminURL = std::move(mysqlAdminURL)};
  ZORV_TRY(checkSQLiteState(options, config, neighbours.get()));
  // The constructor is the controller's own: no one builds it past these checks.
  return std::shared_ptr<T>(new T(config, std::move(options), std::move(neighbours)));
}

}  // namespace zorv::manager
