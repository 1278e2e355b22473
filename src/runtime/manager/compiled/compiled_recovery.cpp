/*
 * Settles a presentation change that the journal still shows as pending, by asking the running
 * backend what it serves and recording that outcome. reconcilePresentation reads the journal and
 * checks the backend release's identity. It then sends "status" and picks one of three cases:
 * committed to the candidate, serving the previous presentation, or still holding the change
 * prepared. Each settle step writes the pointer, then the transfer, then the journal, so the
 * journal stays pending until the others are written, and a later run redoes them. A report that
 * fits none of the cases changes nothing and returns the recovery-required operation code. The
 * same file clears leftover writer temporaries from the release root.
 */
#include "runtime/manager/compiled/compiled_recovery.hpp"

#include <string>
#include <utility>
#include <vector>

#include "base/fs/dir.hpp"
#include "base/fs/tree.hpp"
#include "runtime/manager/compiled/compiled_activation.hpp"
#include "runtime/manager/compiled/compiled_swap.hpp"
#include "runtime/manager/compiled/compiled_transfer.hpp"
#include "runtime/manager/compiled/presentation_control.hpp"
#include "runtime/manager/releases/activation.hpp"

namespace zorv::manager {

namespace {

// The operation code for every refusal that leaves the change unsettled.
constexpr std::string_view kRecoveryRequired = "presentation_recovery_required";
// The prefix of the durable writer's temporary files.
constexpr std::string_view kWriterTemporaryPrefix = ".state-";

// The report counts only if it names the same release and presentation and adoptableGeneration
// accepts its generation against the recorded one.
bool reportsBase(const presentation::Base& reported, const presentation::Base& recorded) {
  return reported.releaseId == recorded.releaseId && reported.presentationId == recorded.presentationId &&
         adoptableGeneration(reported.generation, recorded.generation);
}

// A change with no transfer id has no transfer to settle. The receipt records the candidate's
// manifest digest, the backend's build id, and the presentation id and generation that the backend
// reported.
Status settleCommittedTransfer(const Manager& manager, const presentationJournal& journal,
                               const presentation::Base& reported) {
  if (journal.transferId.empty()) return ok();
  const Manifest& backend = journal.backend.manifest;
  compiledTransfer transfer =
      ZORV_TRY(loadTransfer(manager, journal.transferId, backend.projectId, backend.profileId));
  transfer.status.phase = "active";
  transfer.status.receipt = PresentationReceipt{.transferId = journal.transferId,
                                                .manifestSha256 = journal.candidate.manifestSha256,
                                                .presentationId = reported.presentationId,
                                                .buildId = backend.buildId,
                                                .generation = reported.generation};
  return writeTransfer(manager, transfer);
}

// The backend committed the change: the candidate with the generation the
// backend serves becomes the pointer, and the transfer gets its receipt.
// Each outcome settles the transfer before the journal, so that a recover
// stopped in between finds the journal still unsettled and finishes the
// transfer when run again.
Status settleCommitted(const Context& ctx, const Manager& manager, presentationJournal& journal,
                       const presentation::Base& reported) {
  // The candidate release is revalidated before the pointer is written to it.
  ZORV_TRY(manager.validateRelease(ctx, journal.candidate.releaseName));
  // The pointer takes the reported base, so its generation follows what the backend serves rather
  // than what was recorded.
  journal.candidate.base = reported;
  ZORV_TRY(writePresentationPointer(manager, journal.candidate));
  ZORV_TRY(settleCommittedTransfer(manager, journal, reported));
  journal.phase = "active";
  return writePresentationJournal(manager, journal);
}

// The backend serves the previous presentation: it never took the change,
// or it was rolled back.
Status settlePrevious(const Context& ctx, const Manager& manager, presentationJournal& journal,
                      const presentation::Base& reported) {
  PresentationPointer& previous = *journal.previous;
  // The name must still validate and hold the same manifest digest; a release swapped in under
  // that name is refused.
  const Release release = ZORV_TRY(manager.validateRelease(ctx, previous.releaseName));
  if (release.manifestSha256 != previous.manifestSha256) {
    return fail("previous presentation recovery identity changed");
  }
  previous.base = reported;
  ZORV_TRY(writePresentationPointer(manager, previous));
  ZORV_TRY(settleRolledBackTransfer(manager, journal));
  journal.phase = "rolled_back";
  return writePresentationJournal(manager, journal);
}

// The backend still holds the change prepared: it is asked to drop it, and
// the journal as the rollback left it decides. The transfer is settled
// inside a confirmed rollback, before the journal is.
Status settlePrepared(const Context& ctx, const Manager& manager, PresentationServices& services,
                      presentationJournal& journal) {
  // The transfer is settled from inside the rollback. Then the journal is read again. If it says
  // "rolled_back", the rollback took effect whatever rolledBack says. If the journal cannot be
  // read, both errors are joined. Otherwise the rollback's own status is returned.
  const Status rolledBack =
      rollbackPresentation(ctx, manager, services, journal, Error::msg("interrupted presentation activation"),
                           [&] { return settleRolledBackTransfer(manager, journal); });
  auto reread = readPresentationJournal(manager);
  if (reread && *reread && (*reread)->phase == "rolled_back") return ok();
  if (!reread) return fail(join({rolledBack.error(), reread.error()}));
  return rolledBack;
}

}  // namespace

Status reconcilePresentation(const Context& ctx, const Manager& manager) {
  auto read = ZORV_TRY(readPresentationJournal(manager));
  // A journal that is missing or already settled means nothing to recover.
  if (!read || !presentationPending(*read)) return ok();
  presentationJournal& journal = *read;
  PresentationServices* services = presentationServices(manager);
  // Without a channel to the backend, the outcome cannot be proven, so nothing is changed.
  if (services == nullptr) {
    return fail(
        Error::operation(std::string(kRecoveryRequired), "Canale di recupero presentazione non disponibile"));
  }
  const Release backend = ZORV_TRY(manager.validateRelease(ctx, journal.backend.name));
  // The backend recorded by name must still carry the same manifest, or its report would say
  // nothing about this change.
  if (backend.manifestSha256 != journal.backend.manifestSha256) {
    return fail("presentation backend recovery identity changed");
  }
  const PresentationControlResult status =
      services->PresentationControl(ctx, backend, "status", journal.change);
  if (!status.status) {
    return fail(Error::operation(std::string(kRecoveryRequired),
                                 "Esito presentazione non leggibile; nessun nuovo avvio o comando eseguito",
                                 status.status.error()));
  }
  const PresentationBackendStatus& reply = status.backend;
  const bool sameOperation = reply.operationId == journal.change.operationId;
  // The three cases are tested in order. Committed needs an unfenced reply, the same operation id
  // and the candidate's base. Previous needs an unfenced reply with the previous base, under any
  // operation id. Prepared needs a fenced reply under the same operation. Any other reply ends in
  // a refusal.
  if (!reply.fenced && sameOperation && reportsBase(reply.base, journal.candidate.base)) {
    return settleCommitted(ctx, manager, journal, reply.base);
  }
  if (!reply.fenced && reportsBase(reply.base, journal.previous->base)) {
    return settlePrevious(ctx, manager, journal, reply.base);
  }
  if (reply.fenced && sameOperation) return settlePrepared(ctx, manager, *services, journal);
  return fail(Error::operation(std::string(kRecoveryRequired),
                               "Stato presentazione diverso dalla transazione registrata; nessuna modifica "
                               "automatica"));
}

Result<bool> clearPointerTemporaries(const Config& config) {
  Result<fs::File> root = fs::openDirectory(config.releaseRoot);
  if (!root) {
    // A missing release root is not an error: there is nothing to clear.
    if (root.error().isNotFound()) return false;
    return fail(root.error());
  }
  const std::vector<std::string> names = ZORV_TRY(fs::readDirNames(*root));
  bool removed = false;
  for (const std::string& name : names) {
    if (!name.starts_with(kWriterTemporaryPrefix)) continue;
    Result<fs::FileInfo> info = fs::lstatAt(*root, name);
    if (!info) {
      // A name that vanished between the listing and lstat is skipped.
      if (info.error().isNotFound()) continue;
      return fail(info.error());
    }
    // The writer makes plain files only; anything else is not its own.
    if (!info->isRegular()) continue;
    ZORV_TRY(fs::removeTreeAt(*root, name));
    removed = true;
  }
  // The directory is synced once, and only if something was removed, so the removals become
  // durable.
  if (removed) ZORV_TRY(fs::syncDirectory(*root));
  return removed;
}

Status settleRolledBackTransfer(const Manager& manager, const presentationJournal& journal) {
  // As with a commit, a change without a transfer id only needs its journal settled. This is
  // called both by settlePrevious and from inside a prepared change's rollback.
  if (journal.transferId.empty()) return ok();
  const Manifest& backend = journal.backend.manifest;
  compiledTransfer transfer =
      ZORV_TRY(loadTransfer(manager, journal.transferId, backend.projectId, backend.profileId));
  transfer.status.phase = "rolled_back";
  // A rolled-back transfer keeps no receipt, even one written by an earlier commit settlement.
  transfer.status.receipt.reset();
  return writeTransfer(manager, transfer);
}

}  // namespace zorv::manager
