/*
 * Decides whether a project release may start while a native compatibility step is unfinished, by
 * running a fixed chain of checks and returning the first refusal as a Status. The chain reads, in
 * order, the retained boot scope carried by the context, the activation journal's selection, the
 * Manager software state, the host's current policy files with their enrollment, and the recovery
 * executable's digest. Each check is reached only when every earlier one passed, so the error text
 * tells which check refused. The journal's phase picks the recorded file set: "recovery_starting"
 * expects the before files, "starting" the after files.
 */
#include "runtime/manager/software/native_startup_gate.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "runtime/manager/boot.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/software/native_compatibility.hpp"
#include "runtime/manager/software/recovery_executable.hpp"
#include "runtime/manager/software/software.hpp"
#include "runtime/manager/software/software_linux.hpp"

namespace zorv::manager {

namespace {

// Reinterprets the bytes as characters without copying, so the view is valid only while bytes
// lives.
std::string_view textOf(const json::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Only the daemon's own boot carries the scope, and only for the release
// that was active when the step stopped the Manager.
bool retainedBoot(const SoftwareUpdater& u, const Context& ctx, const nativeCompatibilityJournal& journal,
                  const Release& release) {
  // The scope is absent when the context carries no retainedBootContextKey, as for an activation
  // started outside the daemon's boot; that refuses at once.
  const std::optional<retainedBootScope> scope = ctx.value<retainedBootContextKey>();
  if (!scope || scope->Identity != u.Config.identity || scope->StateRoot != u.Config.stateRoot) return false;
  if (scope->ReleaseName != release.name || scope->ManifestSHA256 != release.manifestSha256) return false;
  // Only the two starting phases permit a start; "publishing" or "recovery_required" refuse here.
  if (journal.phase != "starting" && journal.phase != "recovery_starting") return false;
  // The step must have been taken while this release was active and under its build: a journal
  // health of build "build-6" against a manifest of "build-7" refuses.
  return journal.health.state == "active" && journal.health.buildId == release.manifest.buildId;
}

// The activation journal still selects that release, by the operation the
// scope names, with no switch begun since.
bool unchangedSelection(const SoftwareUpdater& u, const Context& ctx, const retainedBootScope& scope,
                        const Release& release) {
  // A failed lookup and a lookup that selects no release both refuse on the next line.
  const Result<SelectedRelease> selection = softwareManager(u.Config).selected(ctx);
  if (!selection || !selection->release) return false;
  const Journal& j = selection->journal;
  // Any of the four journal flags set means a switch began after the boot, so the selection no
  // longer proves the release is the retained one.
  return selection->release->name == release.name &&
         selection->release->manifestSha256 == release.manifestSha256 && j.operationId == scope.OperationID &&
         !j.candidate && !j.stateMayHaveChanged && !j.startAttempted && !j.enableAttempted;
}

// A pending Manager update refuses; otherwise both the running Manager's digest and its version
// must equal what the step reviewed.
bool reviewedManager(const Result<SoftwareState>& state, const nativeCompatibilityJournal& journal) {
  return state && !state->pending && state->current.sha256 == journal.input.expectedManagerSha256 &&
         state->current.version == journal.health.version;
}

// The digest written into hash is not needed here and is discarded.
bool reviewedRecovery(const SoftwareUpdater& u, const Context& ctx, const SoftwareState& state,
                      const nativeCompatibilityJournal& journal) {
  std::string hash;
  const auto known = knownRecoveryRelease(u, ctx, state, hash);
  // An error (unknown or unverifiable executable) and an empty optional (no executable) both
  // refuse; only a known release whose digest equals the reviewed one passes.
  return known && *known && (**known).sha256 == journal.input.expectedRecoverySha256;
}

}  // namespace

Status verifyRetainedNativeStartup(const SoftwareUpdater& u, const Context& ctx,
                                   const nativeCompatibilityJournal& journal, const Release& release) {
  if (!retainedBoot(u, ctx, journal, release))
    return fail("native compatibility recovery must finish before external project activation");
  // The scope is present here, because retainedBoot returned false when it was absent.
  if (!unchangedSelection(u, ctx, *ctx.value<retainedBootContextKey>(), release))
    return fail("native startup permit differs from the exact retained active release");
  const Result<SoftwareState> state = u.load();
  if (!reviewedManager(state, journal))
    return fail("native startup Manager differs from the reviewed operation");
  // Checked after the Manager so that a host without the policy controller is reported only once
  // the release and Manager are accepted.
  nativeCompatibilityHost* host = nativeCompatibilityHostOf(u);
  if (host == nullptr) return fail("native startup policy controller unavailable");
  // Recovery restores the before files, so a recovering start must find those; a forward start
  // must find the step's after files.
  const nativeCompatibilityFiles& expected =
      journal.phase == "recovery_starting" ? journal.before : journal.after;
  const Result<nativeCompatibilityFiles> files = host->NativeCompatibilityFiles(ctx);
  // An unreadable file set and any difference from the recorded one give the same refusal.
  if (!files || *files != expected) return fail("native retained startup requires the exact recorded policy");
  Config enrolled;
  // The enrollment of the expected file set is decoded strictly and must equal the running
  // Manager's whole Config, so a Manager started on another enrollment is refused.
  if (!strictJSON(textOf(expected.Enrollment), enrolled) || enrolled != u.Config)
    return fail("native startup enrollment differs from the active Manager");
  // state holds a value here, since reviewedManager returned false for a failed load.
  if (!reviewedRecovery(u, ctx, *state, journal))
    return fail("native startup protected recovery differs from the reviewed operation");
  return ok();
}

}  // namespace zorv::manager
