/*
 * Brings a staged compiled transfer into service in one of three ways. It plans on a copy of the
 * Manager, then chooses: mark the transfer active when nothing changes, hot-swap the presentation
 * into the running backend when only the presentation changes under the same runtime contract, or
 * go through the release switch. The hot swap runs under a presentation journal. The journal's
 * phase moves from "preparing" to "switching" to "active" around the backend's prepare and commit,
 * and ends "rejected", "rolled_back" or "recovery_required" otherwise. The journal, the pointer
 * and the transfer phase are each written to disk before the backend is asked to act on the step
 * they record, so a step that fails leaves on disk what the backend was last asked to do.
 */
#include "runtime/manager/compiled/compiled_swap.hpp"

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/encoding/encoding.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/compiled/compiled_startup.hpp"
#include "runtime/manager/compiled/presentation_control.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/releases/compatibility.hpp"
#include "runtime/manager/releases/install.hpp"
#include "runtime/manager/releases/project_replacement.hpp"
#include "runtime/manager/supervision/frame_policy.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

namespace {

// The rollback's time budget, taken apart from the caller's cancellation so that a cancelled
// caller still sends the rollback.
constexpr auto kRollbackLimit = std::chrono::seconds(30);
// candidateBase refuses at this generation instead of letting base.generation + 1 wrap to 0.
constexpr std::uint64_t kLastGeneration = std::numeric_limits<std::uint64_t>::max();
// activateCompiledTransfer matches this code with hasCode to fall through to the release switch
// instead of returning the swap's failure.
constexpr std::string_view kFullActivation = "presentation_full_activation_required";
constexpr std::string_view kFullActivationMessage =
    "Aggiornamento gestito completo richiesto per questi comandi";

// Turns a status into an optional cause: nullopt when the call succeeded, its error otherwise.
std::optional<Error> errorOf(const Status& st) {
  if (st) return std::nullopt;
  return st.error();
}

// A fixed text, joined with the error of the backend call when there was one.
Error unconfirmed(std::string_view text, const Status& call) {
  // A call that succeeded but whose reply did not confirm adds no error of its own, so only the
  // text remains.
  if (call) return Error::msg(std::string(text));
  return join({Error::msg(std::string(text)), call.error()});
}

// The error itself, not one in its chain: a rolled-back swap may carry the
// backend's refusal as its cause.
bool hasCode(const Error& err, std::string_view code) {
  const auto& own = err.operationError();
  return own && own->code == code;
}

// Derives the base that the new presentation will be served on: the staged manifest hash as
// release id, the graph's presentation id, and the next generation. For example, generation 4
// gives 5, and the maximum is refused.
Result<presentation::Base> candidateBase(const presentation::Base& base, const Release& staged,
                                         const presentation::Manifest& graph) {
  if (base.generation == kLastGeneration) {
    return fail("presentation generation exhausted; no activation performed");
  }
  return presentation::Base{staged.manifestSha256, graph.presentationId, base.generation + 1};
}

// The generation comes from the caller: the current base's own generation when nothing changed,
// otherwise the candidate's.
PresentationReceipt receiptFor(const compiledTransfer& transfer, const Release& staged,
                               const presentation::Manifest& graph, std::uint64_t generation) {
  return {.transferId = transfer.status.transferId,
          .manifestSha256 = transfer.status.manifestSha256,
          .presentationId = graph.presentationId,
          .buildId = staged.manifest.buildId,
          .generation = generation};
}

// A pointer in which the release is both the one shown and the one the backend runs. It is used
// after a full activation, and as the previous pointer when none is on disk.
PresentationPointer ownPointer(const Release& release, const presentation::Base& base) {
  return {.formatVersion = 1,
          .releaseName = release.name,
          .backendReleaseName = release.name,
          .manifestSha256 = release.manifestSha256,
          .base = base};
}

// Steps 1 to 10 of the activation: the copy of the Manager that a full
// activation switches with, and what decides between the three ways.
struct ActivationPlan {
  // Every decorator replaces the state controller of this copy only, so a plan that fails partway
  // leaves the caller's Manager as it was.
  Manager copy;
  Journal journal;
  Release staged;
  bool projectChange = false;
  bool credentialsChanged = false;
  bool framesChanged = false;
  // Step 10: neither the Runtime's data nor its settings change.
  [[nodiscard]] bool avoidsSwitch() const {
    // A journal with no current release has nothing running to keep, so it always needs the
    // switch.
    return !projectChange && !credentialsChanged && !framesChanged && journal.current.has_value();
  }
};

// A project or profile change needs a confirmation that matches the installed deployment. A
// confirmation sent without such a change is refused as stale, so a confirmation can never carry
// over to another activation.
Status checkReplacement(const managerwire::PresentationRequest& request,
                        const managerwire::ProjectDeployment& deployment, bool projectChange) {
  if (projectChange && (!request.replacement || !request.replacement->Matches(deployment))) {
    return fail(Error::operation("runtime_project_replacement_required",
                                 "Confermare la sostituzione del progetto attualmente installato"));
  }
  if (!projectChange && request.replacement) return fail("project replacement confirmation is stale");
  return ok();
}

// Validates the staged release again by name, against the trusted-path check, compatibility with
// the config, the transfer's identity and the device purpose. The compiled-release check is
// delegated to the Manager's neighbours.
Result<Release> revalidateStaged(const Context& ctx, const Manager& manager,
                                 const compiledTransfer& transfer) {
  const Config& config = manager.config;
  auto slot = [&manager](const Context& c, const CompiledReleaseCheck& check) {
    return manager.neighbours->validateCompiledReleaseForPurpose(c, check);
  };
  return validateReleaseExpectedForPurpose(
      ctx, transfer.status.releaseName, checkTrustedPath,
      [&config](const Manifest& m) { return Compatible(config, m); }, &transfer.identity,
      releaseValidationPurpose::purposeDevice, config, slot);
}

// Step 7: the credential decorator replaces the controller only when the
// incoming credentials change the store.
Status planCredentials(ActivationPlan& plan, const Manager& manager,
                       const managerwire::PresentationRequest& request) {
  const auto& refs = plan.staged.manifest.credentialRefs;
  // Without credential refs in the manifest and without credentials in the request,
  // credentialsChanged stays false and the controller is left as it is.
  if ((!refs || refs->empty()) && request.credentials.empty()) return ok();
  // The decorator wraps only a PlainStateController; any other controller is refused whenever
  // credentials are involved.
  auto plain = std::dynamic_pointer_cast<PlainStateController>(manager.state);
  if (!plain) return fail("transactional Runtime credential controller required");
  auto decorator = std::make_shared<credentialState>(plain, request.credentials, manager.runtimeStoreLabel);
  // plan() reports whether the store would change; the copy switches to the decorator only then.
  plan.credentialsChanged = ZORV_TRY(decorator->plan(plan.staged));
  if (plan.credentialsChanged) plan.copy.state = decorator;
  return ok();
}

Result<ActivationPlan> planActivation(const Context& ctx, const Manager& manager,
                                      const compiledTransfer& transfer,
                                      const managerwire::PresentationRequest& request) {
  // The request must carry exactly the frame policy prepared with the transfer.
  if (!managerwire::Equal(request.framePolicy, transfer.framePolicy)) {
    return fail("frame policy differs from prepared publication");
  }
  const framePolicyPlan frames = ZORV_TRY(planFramePolicy(manager, transfer.framePolicy));
  JournalResult read = manager.readJournal();
  ZORV_TRY(read.status);
  const managerwire::ProjectDeployment deployment = deploymentFromJournal(manager, read.journal);
  // A change of either the project or the profile counts as a project change.
  const bool projectChange = transfer.identity.projectId != deployment.projectId ||
                             transfer.identity.profileId != deployment.profileId;
  ZORV_TRY(checkReplacement(request, deployment, projectChange));
  Release staged = ZORV_TRY(revalidateStaged(ctx, manager, transfer));
  ActivationPlan plan{.copy = manager,
                      .journal = std::move(read.journal),
                      .staged = std::move(staged),
                      .projectChange = projectChange,
                      .credentialsChanged = false,
                      .framesChanged = frames.changed};
  plan.copy.candidateProjectName = request.projectName;
  plan.copy.candidateTransferID = transfer.status.transferId;
  ZORV_TRY(planCredentials(plan, manager, request));
  if (projectChange) {
    // The replacement controller is validated against the current release, or null when the
    // journal has none, and then the project is admitted. All three steps happen only on a project
    // change.
    plan.copy.state = ZORV_TRY(replacementController(manager, plan.copy.state, std::nullopt, plan.staged));
    const Release* current = plan.journal.current ? &*plan.journal.current : nullptr;
    ZORV_TRY(plan.copy.state->ValidateChange(ctx, current, plan.staged));
    ZORV_TRY(admitProject(manager, transfer.identity.projectId, transfer.identity.profileId));
  }
  // Applied last, so that the frame-policy decorator wraps the credential and replacement
  // controllers.
  if (frames.changed) plan.copy.state = std::make_shared<framePolicyState>(plan.copy.state, frames);
  return plan;
}

// Steps 14 and 15. The start of the staged release serves exactly the
// candidate base, so that backend, pointer, journal and receipt agree.
Status fullActivation(const Context& ctx, const Manager& manager, compiledTransfer& transfer,
                      const ActivationPlan& plan, const presentation::Base& candidate,
                      const presentation::Manifest& graph) {
  // Persisted before the switch, so a failed switch or pointer write leaves the transfer
  // "activating".
  transfer.status.phase = "activating";
  ZORV_TRY(writeTransfer(manager, transfer));
  // A presentation re-published over a swapped one on the running release
  // needs the restart too: a readiness check would leave the backend on the
  // swapped presentation while the pointer names the packaged one.
  const bool republished = plan.journal.current && plan.journal.current->name == plan.staged.name &&
                           transfer.status.plan &&
                           transfer.status.plan->change != presentation::kChangeUnchanged;
  // Any of these reasons forces the restart even when the staged release is already the running
  // one.
  const bool force = plan.credentialsChanged || plan.framesChanged || republished;
  // Carries the staged release name and the candidate base to the start, so the restarted backend
  // serves the same base the pointer and receipt record.
  const Context staging = ctx.withValue<StagedPresentationKey>(
      StagedPresentation{.releaseName = plan.staged.name, .base = candidate});
  JournalResult switched = plan.copy.activate(staging, plan.staged.name, "install", force);
  ZORV_TRY(switched.status);
  // The pointer is written only after the switch succeeded; a failing write here returns with the
  // transfer still "activating".
  ZORV_TRY(writePresentationPointer(manager, ownPointer(plan.staged, candidate)));
  transfer.status.phase = "active";
  transfer.status.receipt = receiptFor(transfer, plan.staged, graph, candidate.generation);
  return writeTransfer(manager, transfer);
}

bool sameBase(const presentation::Base& a, const presentation::Base& b) { return a == b; }

// Step 8's confirmation: the backend holds this change, fenced, on the base
// it was asked to replace.
bool preparedConfirmed(const PresentationControlResult& r, const PresentationChange& change) {
  // Confirmed only when the call succeeded and the backend supports swaps, is fenced, echoes this
  // operation's id and still sits on the base being replaced.
  return r.status && r.backend.supported && r.backend.fenced && r.backend.operationId == change.operationId &&
         sameBase(r.backend.base, change.base);
}

bool committedConfirmed(const PresentationControlResult& r, const PresentationChange& change,
                        const presentation::Base& candidate) {
  // Support is not checked here. The backend must be unfenced, echo the operation id and report
  // exactly the candidate base.
  return r.status && !r.backend.fenced && r.backend.operationId == change.operationId &&
         sameBase(r.backend.base, candidate);
}

// Step 9: after an unconfirmed preparation, a backend that provably did
// nothing ends the swap with its reason; anything else is rolled back.
Status afterUnconfirmedPreparation(const Context& ctx, const Manager& manager, PresentationServices& services,
                                   presentationJournal& journal, const Status& prepareCall) {
  const PresentationControlResult status =
      services.PresentationControl(ctx, journal.backend, "status", journal.change);
  // Supported, unfenced and still on the old base means the preparation was not taken, so the
  // journal becomes "rejected" and no rollback is sent.
  if (status.status && status.backend.supported && !status.backend.fenced &&
      sameBase(status.backend.base, journal.change.base)) {
    journal.phase = "rejected";
    ZORV_TRY(writePresentationJournal(manager, journal));
    // A request for full activation wins only when the backend is not busy. A busy backend gets
    // the busy error, even if it asked for a full activation.
    if (status.backend.fullActivationRequired && !status.backend.busy) {
      return fail(Error::operation(std::string(kFullActivation), std::string(kFullActivationMessage),
                                   errorOf(prepareCall)));
    }
    return fail(Error::operation("presentation_busy",
                                 "Rilasciare i comandi e terminare le prove PLC prima di aggiornare la "
                                 "presentazione",
                                 errorOf(prepareCall)));
  }
  // Any other reply, including a failed status call, might hide a held preparation, so the swap is
  // rolled back.
  return rollbackPresentation(ctx, manager, services, journal,
                              unconfirmed("presentation preparation unconfirmed", prepareCall));
}

presentationJournal newJournal(const PresentationSwap& swap, const compiledTransfer& transfer,
                               const PresentationPointer& previous, const presentation::Base& candidate,
                               const Config& config) {
  // The graph hash is looked up under this fixed name; when it is absent, the candidate's
  // graphSha256 is empty.
  const auto graph = swap.candidate.manifest.hashes.find("compiled-presentation.json");
  PresentationChange change{
      .operationId = encoding::newUuid(),
      .projectId = swap.candidate.manifest.projectId,
      .profileId = swap.candidate.manifest.profileId,
      .base = transfer.status.base,
      .candidate = {
          .directory = text::join(config.releaseRoot, swap.candidate.name),
          .graphSha256 = graph == swap.candidate.manifest.hashes.end() ? std::string() : graph->second,
          .releaseId = swap.candidate.manifestSha256}};
  return {.formatVersion = 1,
          .phase = "preparing",
          .change = std::move(change),
          .backend = swap.backend,
          .previous = previous,
          .candidate = {.formatVersion = 1,
                        .releaseName = swap.candidate.name,
                        .backendReleaseName = swap.backend.name,
                        .manifestSha256 = swap.candidate.manifestSha256,
                        .base = candidate},
          .transferId = transfer.status.transferId};
}

// Steps 8 to 13, once the journal and the transfer are on disk.
Status runSwap(const Context& ctx, const Manager& manager, PresentationServices& services,
               presentationJournal& journal) {
  const PresentationControlResult prepared =
      services.PresentationControl(ctx, journal.backend, "prepare", journal.change);
  // An unconfirmed prepare never reaches the pointer write.
  if (!preparedConfirmed(prepared, journal.change)) {
    return afterUnconfirmedPreparation(ctx, manager, services, journal, prepared.status);
  }
  // From here the backend holds the change fenced, so a failed write of the journal or the pointer
  // is answered with a rollback instead of being returned directly.
  journal.phase = "switching";
  if (Status st = writePresentationJournal(manager, journal); !st) {
    return rollbackPresentation(ctx, manager, services, journal, st.error());
  }
  // The pointer moves to the candidate before the commit, so a commit that lands is already
  // recorded.
  if (Status st = writePresentationPointer(manager, journal.candidate); !st) {
    return rollbackPresentation(ctx, manager, services, journal, st.error());
  }
  const PresentationControlResult committed =
      services.PresentationControl(ctx, journal.backend, "commit", journal.change);
  if (!committedConfirmed(committed, journal.change, journal.candidate.base)) {
    return rollbackPresentation(ctx, manager, services, journal,
                                unconfirmed("presentation commit unconfirmed", committed.status));
  }
  journal.phase = "active";
  // A failure of this last write is returned as it is: the journal stays "switching" and no
  // rollback is sent, because the commit was already confirmed.
  return writePresentationJournal(manager, journal);
}

}  // namespace

// Accepts a generation that is nonzero, not below lowest and within the int64 range. With lowest
// 4, the values 4 and 7 are adopted, while 0 and 2^63 are not.
bool adoptableGeneration(std::uint64_t reported, std::uint64_t lowest) {
  constexpr auto kHighest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return reported != 0 && reported >= lowest && reported <= kHighest;
}

Status activateCompiledTransfer(const Context& ctx, const Manager& manager, compiledTransfer& transfer,
                                const StagedActivation& staged) {
  ActivationPlan plan = ZORV_TRY(planActivation(ctx, manager, transfer, staged.request));
  // A transfer without a plan gets a default-constructed Change.
  const presentation::Change change =
      transfer.status.plan ? transfer.status.plan->change : presentation::Change();
  // Nothing to switch and an unchanged presentation: the transfer is marked active on its current
  // generation, without asking the backend and without writing the pointer.
  if (plan.avoidsSwitch() && change == presentation::kChangeUnchanged) {
    transfer.status.phase = "active";
    transfer.status.receipt =
        receiptFor(transfer, plan.staged, staged.graph, transfer.status.base.generation);
    return writeTransfer(manager, transfer);
  }
  const presentation::Base candidate =
      ZORV_TRY(candidateBase(transfer.status.base, plan.staged, staged.graph));
  plan.copy.candidatePresentationBase = candidate;
  const Manifest& running = plan.journal.current ? plan.journal.current->manifest : plan.staged.manifest;
  // The hot swap is tried only when the runtime contract of the running release equals the staged
  // one; a differing contract goes straight to the release switch.
  if (plan.avoidsSwitch() && change == presentation::kChangePresentation &&
      running.runtime == plan.staged.manifest.runtime) {
    Status swapped = activatePresentationOnly(
        ctx, manager, transfer,
        {.backend = *plan.journal.current, .candidate = plan.staged, .graph = staged.graph});
    // The active phase and the receipt were set in memory by the swap; this write persists them.
    if (swapped) return writeTransfer(manager, transfer);
    // Every swap failure except the request for full activation returns the transfer to "staged"
    // and returns the swap's error. The write's own error is ignored. The request for full
    // activation falls through to the release switch.
    if (!hasCode(swapped.error(), kFullActivation)) {
      transfer.status.phase = "staged";
      (void)writeTransfer(manager, transfer);
      return swapped;
    }
  }
  return fullActivation(ctx, manager, transfer, plan, candidate, staged.graph);
}

Status activatePresentationOnly(const Context& ctx, const Manager& manager, compiledTransfer& transfer,
                                const PresentationSwap& swap) {
  PresentationServices* services = presentationServices(manager);
  if (services == nullptr) {
    return fail(Error::operation("presentation_backend_upgrade_required",
                                 "Il backend non supporta l'aggiornamento della presentazione"));
  }
  const auto pointer = ZORV_TRY(readPresentationPointerWithTrust(checkTrustedPath, manager.config));
  // Without a pointer on disk, the previous pointer is the backend release shown on the transfer's
  // base.
  const PresentationPointer previous = pointer ? *pointer : ownPointer(swap.backend, transfer.status.base);
  const presentation::Base candidate =
      ZORV_TRY(candidateBase(transfer.status.base, swap.candidate, swap.graph));
  // A backend that is not ours to ask (stopped, or never started by this
  // supervisor) can confirm nothing; a journal written now could never be
  // settled, while the release switch starts the candidate cleanly.
  if (Status owner = services->presentationOwner(ctx, swap.backend); !owner) {
    return fail(
        Error::operation(std::string(kFullActivation), std::string(kFullActivationMessage), owner.error()));
  }
  // The journal reaches disk before the transfer becomes "activating", so a failure of this first
  // write leaves no journal and the transfer still "staged".
  presentationJournal journal = newJournal(swap, transfer, previous, candidate, manager.config);
  ZORV_TRY(writePresentationJournal(manager, journal));
  transfer.status.phase = "activating";
  ZORV_TRY(writeTransfer(manager, transfer));
  // A swap failure returns before the phase is set to "active", leaving the transfer "activating"
  // in memory for the caller to handle.
  ZORV_TRY(runSwap(ctx, manager, *services, journal));
  transfer.status.phase = "active";
  transfer.status.receipt = receiptFor(transfer, swap.candidate, swap.graph, candidate.generation);
  return ok();
}

Status rollbackPresentation(const Context& ctx, const Manager& manager, PresentationServices& services,
                            presentationJournal& journal, const Error& cause,
                            const std::function<Status()>& settle) {
  // Detached from the caller's cancellation and limited to kRollbackLimit, so the rollback is sent
  // even after the caller gave up.
  auto [bounded, cancel] = ctx.withoutCancel().withTimeout(kRollbackLimit);
  const PresentationControlResult reply =
      services.PresentationControl(bounded, journal.backend, "rollback", journal.change);
  cancel();
  const PresentationPointer& previous = *journal.previous;
  const presentation::Base& reported = reply.backend.base;
  // The backend must be unfenced, echo the operation id and be back on the previous release and
  // presentation ids, at a generation that adoptableGeneration accepts against the previous one.
  const bool confirmed = reply.status && !reply.backend.fenced &&
                         reply.backend.operationId == journal.change.operationId &&
                         reported.releaseId == previous.base.releaseId &&
                         reported.presentationId == previous.base.presentationId &&
                         adoptableGeneration(reported.generation, previous.base.generation);
  if (!confirmed) {
    // Unconfirmed: the journal is marked for recovery, ignoring its own write error, and the
    // rollback call's error, when there is one, is joined after the original cause.
    journal.phase = "recovery_required";
    (void)writePresentationJournal(manager, journal);
    std::vector<Error> causes = {cause};
    if (!reply.status) causes.push_back(reply.status.error());
    return fail(
        Error::operation("presentation_recovery_required",
                         "Esito aggiornamento presentazione non confermato; verificare lo stato prima "
                         "di riprovare",
                         causes.size() == 1 ? cause : join(std::move(causes))));
  }
  // The pointer takes the base the backend reported, for example generation 5 when the previous
  // pointer had 4.
  journal.previous->base = reported;
  ZORV_TRY(writePresentationPointer(manager, *journal.previous));
  // Settle runs after the pointer write and before the journal is settled; its error leaves the
  // journal unsettled.
  if (settle) ZORV_TRY(settle());
  journal.phase = "rolled_back";
  ZORV_TRY(writePresentationJournal(manager, journal));
  // Even a confirmed rollback returns a failure, with the original cause attached.
  return fail(Error::operation("presentation_activation_failed",
                               "Presentazione precedente ripristinata; dati e connessioni PLC conservati",
                               cause));
}

}  // namespace zorv::manager
