// The code-only switch between two compiled releases that agree in project,
// compiler, application version, protocol, data contract and credentials:
// the backend is replaced, the data is kept as it is, and no snapshot is
// taken. Its journal is recovered by the same recover as the full switch.

#include <vector>

#include "base/encoding/encoding.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/releases/activation_phases.hpp"

namespace zorv::manager {

namespace {

// Manifest format of compiled releases; both the current and the candidate release must carry it.
constexpr int kCompiledFormat = 5;

// Both sides must be at schema version 1. Any other version refuses reuse even when both sides
// have the same one.
bool sameContract(const RuntimeContract& a, const RuntimeContract& b) {
  return a.schemaVersion == 1 && b.schemaVersion == 1 && a.storageProvider == b.storageProvider &&
         a.readableSchemas == b.readableSchemas;
}

}  // namespace

bool Manager::canReuseCompiledState(const Release* current, const Release& candidate) const {
  // Any wrapper (credentials, replacement, frame policy) changes the data
  // or who may reach it, so only the plain controller itself qualifies.
  if (dynamic_cast<const PlainStateController*>(state.get()) == nullptr) return false;
  // With no current release there is no state to reuse.
  if (current == nullptr) return false;
  const Manifest& a = current->manifest;
  const Manifest& b = candidate.manifest;
  if (a.formatVersion != kCompiledFormat || b.formatVersion != kCompiledFormat) return false;
  if (a.projectId != b.projectId || a.profileId != b.profileId) return false;
  if (a.compiler.digest != b.compiler.digest) return false;
  // Exactly one artifact on each side, with the same non-empty App version. Checking emptiness on
  // the current side is enough, since the candidate's version must equal it.
  if (a.artifacts.size() != 1 || b.artifacts.size() != 1 || a.artifacts[0].applicationVersion.empty() ||
      a.artifacts[0].applicationVersion != b.artifacts[0].applicationVersion ||
      a.protocolVersion != b.protocolVersion) {
    return false;
  }
  if (!a.runtime || !b.runtime || !sameContract(*a.runtime, *b.runtime)) return false;
  // Compared as optionals, so a missing list and an empty list count as different and refuse
  // reuse.
  return a.credentialRefs == b.credentialRefs && a.credentialTypes == b.credentialTypes;
}

JournalResult Manager::activateCompiledCode(const Context& ctx, Journal read,
                                            const Release& candidate) const {
  // The certification is checked again here, against the journal's current release. On refusal the
  // journal that was read is returned unchanged.
  if (!canReuseCompiledState(read.current ? &*read.current : nullptr, candidate)) {
    return {read, fail("compiled state reuse was not certified")};
  }
  Journal j;
  j.formatVersion = 1;
  j.operationId = encoding::newUuid();
  j.operation = "compiled-code";
  j.codeStateReuse = true;
  j.current = read.current;
  j.previous = read.previous;
  j.candidate = candidate;
  j.projectName = read.projectName;
  j.previousProjectName = read.previousProjectName;
  j.compiledTransferId = candidateTransferID;
  j.compiledPresentationBase = candidatePresentationBase;
  j.phase = "stopping";
  // The room check and the first save happen in phase "stopping", before anything is stopped, so a
  // journal on disk describes the operation from its first step.
  if (auto st = checkJournalRoom(j); !st) return {read, st};
  if (auto st = save(j, "stopping"); !st) return {read, st};

  const Release& current = *j.current;
  auto saveStep = [&](std::string_view phase) { return stepOf(save(j, phase)); };
  // Run in order by runSwitchSteps; the third field is the failure code, empty for the two stop
  // steps. Unlike a full switch there is no snapshot or data step: the state is only asked to
  // validate the change before the pointer moves.
  const std::vector<SwitchStep> steps = {
      {"stop",
       [&] {
         return stopForSwitch(*this, ctx, j, "Arresto e rilascio comandi non confermati; release invariata");
       },
       ""},
      {"stopped",
       [&] {
         // Recorded and saved before the state check, so a failure from here on leaves a journal
         // that says the services are down.
         j.servicesStopped = true;
         return saveStep("stopped");
       },
       ""},
      {"validate change", [&] { return stepOf(state->ValidateChange(ctx, &current, candidate)); },
       "runtime_state_incompatible"},
      {"point", [&] { return stepOf(point(&candidate, j.operationId)); }, "runtime_pointer_failed"},
      {"starting",
       [&] {
         // Saved before StartFenced, so a journal read after a failed start shows that a start was
         // attempted.
         j.servicesStopped = false;
         j.startAttempted = true;
         return saveStep("starting");
       },
       "runtime_journal_failed"},
      {"start", [&] { return stepOf(services->StartFenced(ctx, candidate)); }, "runtime_start_failed"},
      {"ready", [&] { return stepOf(services->Ready(ctx, candidate)); }, "runtime_readiness_failed"},
      {"enabling",
       [&] {
         j.enableAttempted = true;
         return saveStep("enabling");
       },
       "runtime_journal_failed"},
      {"enable", [&] { return stepOf(services->Enable(ctx, candidate)); }, "runtime_admission_failed"},
      {"active",
       [&]() -> StepStatus {
         // The commit is built on a copy. j takes it only after the save succeeds, so a failed
         // save leaves j still describing the pending candidate.
         Journal committed = j;
         committed.previous = j.current;
         committed.current = candidate;
         committed.candidate.reset();
         committed.startAttempted = false;
         committed.enableAttempted = false;
         committed.codeStateReuse = false;
         // Confirmed only when both a transfer id and a presentation base were carried over from
         // the Manager.
         committed.compiledCommitConfirmed =
             !committed.compiledTransferId.empty() && committed.compiledPresentationBase.has_value();
         committed.previousProjectName = j.projectName;
         // An empty candidate name keeps the current project name.
         if (!candidateProjectName.empty()) committed.projectName = candidateProjectName;
         if (auto st = save(committed, "active"); !st) return std::unexpected(StepFailure{st.error()});
         j = std::move(committed);
         return {};
       },
       "runtime_commit_failed"},
  };
  return runSwitchSteps(*this, ctx, j, steps);
}

}  // namespace zorv::manager
