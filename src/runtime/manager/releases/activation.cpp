/*
 * Builds the Manager and reads and writes the two records that describe the selected release: the
 * activation journal and the launch pointer. New checks its collaborators and prepares the layout.
 * It then gives the Manager a system clock and a writer that keeps a reserve under the state root.
 * save and point write through that writer. readJournal turns a missing journal into an inactive
 * default, and confirmedStop decides whether a backend stop counts.
 */
#include "runtime/manager/releases/activation.hpp"

#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "core/managerwire/patterns.hpp"
#include "runtime/manager/durable_unix.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/supervision/process_output.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {
namespace {

// A missing journal file stands for this: format 1, phase "inactive", no releases recorded.
Journal defaultJournal() {
  Journal j;
  j.formatVersion = 1;
  j.phase = "inactive";
  return j;
}

}  // namespace

Result<Manager> New(std::shared_ptr<Services> services, std::shared_ptr<StateController> state,
                    std::shared_ptr<ManagerNeighbours> neighbours, const Config& config) {
  // A null collaborator fails before PrepareLayout touches the disk.
  if (!services || !state || !neighbours) return fail("trusted service/state controllers required");
  ZORV_TRY(PrepareLayout(config));
  Manager m;
  m.config = config;
  m.services = std::move(services);
  m.state = std::move(state);
  m.neighbours = std::move(neighbours);
  // save stamps updatedAt through this clock.
  m.now = [] { return time::systemClock().now(); };
  // The journal, the launch pointer and the control receipts keep a reserve
  // of space against a backend that fills the file system with its output.
  m.write = [root = config.stateRoot](std::string_view path, std::string_view encoded, mode_t mode,
                                      std::size_t readLimit) {
    return writeKeepingReserve(root, path, encoded, mode, readLimit);
  };
  return m;
}

std::string Manager::journalPath() const { return text::join(config.stateRoot, "data/journal.json"); }
std::string Manager::pointerPath() const { return text::join(config.releaseRoot, "current.json"); }
std::string Manager::lockPath() const { return text::join(config.stateRoot, "data/activation.lock"); }

JournalResult Manager::readJournal() const {
  if (config.production()) {
    // In production the data directory is checked before its journal is read; a refusal returns an
    // empty journal beside the error.
    if (auto st = checkTrustedPath(text::join(config.stateRoot, "data"), true); !st) return {{}, st};
  }
  // The read is bounded by kMaxJournalBytes, 1 MiB. A missing file yields the default journal with
  // success; any other read error yields an empty journal.
  auto bytes = readBoundedFile(journalPath(), kMaxJournalBytes);
  if (!bytes) {
    if (bytes.error().isNotFound()) return {defaultJournal(), ok()};
    return {{}, fail(bytes.error())};
  }
  Journal j;
  // A decode error other than trailing content returns an empty journal.
  if (auto st = strictJSON(*bytes, j); !st) {
    // Only trailing bytes come after a complete decode.
    if (st.error().text() == "trailing JSON content") return {std::move(j), st};
    return {{}, st};
  }
  // A decoded journal needs format 1 and a phase. A compiled transfer id, when present, must be a
  // UUID. Otherwise the journal is returned beside the error so it can still be reported.
  if (j.formatVersion != 1 || j.phase.empty() ||
      (!j.compiledTransferId.empty() && !managerwire::validUUID(j.compiledTransferId))) {
    return {std::move(j), fail("activation journal invalid")};
  }
  return {std::move(j), ok()};
}

Status Manager::save(Journal& journal, std::string_view phase) const {
  journal.formatVersion = 1;
  journal.phase = std::string(phase);
  journal.updatedAt = time::formatRfc3339(now().toUtc());
  // Mode 0600 and the same 1 MiB bound as the reader, so the writer refuses a journal readJournal
  // could not read back.
  return writeJSON(journalPath(), journal, 0600, kMaxJournalBytes);
}

Status Manager::point(const Release* release, std::string_view operationId) const {
  if (release != nullptr) {
    // The pointer names the release, its build id, its manifest hash and the writing operation, in
    // a 0644 file.
    LaunchPointer p{.formatVersion = 1,
                    .releaseName = release->name,
                    .buildId = release->manifest.buildId,
                    .manifestSha256 = release->manifestSha256,
                    .operationId = std::string(operationId)};
    return writeJSON(pointerPath(), p, 0644, kMaxLaunchPointerBytes);
  }
  // An already missing pointer counts as removed; the release root is synced in either case.
  if (auto st = fs::removeFile(pointerPath()); !st && !st.error().isNotFound()) return st;
  return syncDirectory(config.releaseRoot);
}

bool confirmedStop(const Result<StopEvidence>& stop, const Release* release) {
  if (!stop) return false;
  const StopEvidence& e = *stop;
  // With no release the evidence must name the empty release. For example, full proofs for "a"
  // against a null release do not count.
  const std::string expected = release != nullptr ? release->name : "";
  return e.commandsReleased && e.sessionsClosed && e.externalOwnersExited && e.backendStopped &&
         e.release == expected;
}

}  // namespace zorv::manager
