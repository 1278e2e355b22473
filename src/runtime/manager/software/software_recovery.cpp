/*
 * Decides, at Manager start-up and at boot, what an unfinished software operation recorded in the
 * state journal demands of the running Manager. StartupMode loads the journal and uses expectedFor
 * to pick the release the running code must match in the pending phase, refusing a mismatch. It
 * then consults any native-compatibility step and the service journal before answering whether the
 * first pass may only observe. checkBoot handles the boot_recovery phase: it re-reads the journal
 * under the software lock and polls the supplied identity proof until the rolled-back Manager
 * shows the recorded identity, then finishes the operation as a rollback.
 */
#include "runtime/manager/software/software_recovery.hpp"

#include <string_view>

#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/software/native_compatibility.hpp"
#include "runtime/manager/software/service_refresh.hpp"
#include "runtime/manager/software/software.hpp"
#include "runtime/manager/software/software_recovery_linux.hpp"

namespace zorv::manager {

namespace {

// The release the running Manager must be while the operation is in this
// phase, and whether its first pass may only observe.
struct Expected {
  // Points into the SoftwareState passed to expectedFor, so it is valid only while that state
  // lives.
  const SoftwareRelease* release = nullptr;
  bool observeOnly = false;
};

Expected expectedFor(const SoftwareState& state) {
  if (!state.pending) return {&state.current, false};
  const SoftwareOperation& p = *state.pending;
  // A health snapshot recorded as stopped keeps the first pass observe-only in the phases that
  // start the candidate or before.
  const bool stopped = p.health.state == "stopped";
  if (p.phase == "starting" || p.phase == "selecting") return {&p.candidate, stopped};
  if (p.phase == "boot_recovery" || p.phase == "recovery_starting") return {&p.before, stopped};
  // Every other pending phase expects before and always observes only.
  return {&p.before, true};
}

bool settled(std::string_view phase) { return phase == "complete" || phase == "recovered"; }

}  // namespace

Result<bool> softwareStateExists(const Config& config) {
  auto info = fs::lstat(text::join(config.stateRoot, "data/software-state.json"));
  if (info) return true;
  if (info.error().isNotFound()) return false;
  return fail(info.error());
}

Result<bool> PlatformSoftwareStartup(const Config& config, const PrivateSettings& settings,
                                     const SoftwareUpdaterFactory& build) {
  return LinuxSoftwareStartup(config, settings, build);
}

Result<bool> SoftwareUpdater::StartupMode(std::string_view runningSha256) const {
  const SoftwareState state = ZORV_TRY(load());
  const Expected expected = expectedFor(state);
  if (runningSha256 != expected.release->sha256) {
    return fail("running Manager code differs from the pending software operation");
  }
  auto native = ZORV_TRY(readNativeCompatibility(Config));
  if (native && !settled(native->phase)) {
    // Any unsettled phase other than the two start phases answers observe-only without further
    // checks; the start phases must instead prove the restart they caused.
    if (native->phase != "starting" && native->phase != "recovery_starting") return true;
    // The step restarts this Manager on purpose: it runs normally once the
    // policy it was restarted for is on disk and it is the reviewed code.
    nativeCompatibilityHost* host = nativeCompatibilityHostOf(*this);
    if (host == nullptr) return fail("native compatibility startup controller unavailable");
    auto files = host->NativeCompatibilityFiles(Context::background());
    const nativeCompatibilityFiles& policy =
        native->phase == "recovery_starting" ? native->before : native->after;
    // The restart is accepted only when the host reports exactly the policy for the phase (before
    // for recovery_starting, after otherwise) and this process is the Manager binary the step
    // expected.
    if (!files || *files != policy || runningSha256 != native->input.expectedManagerSha256)
      return fail("native compatibility startup policy not confirmed");
  }
  // An unfinished service journal forces observe-only ahead of the phase's own answer.
  if (ZORV_TRY(serviceJournalPending(Config))) return true;
  return expected.observeOnly;
}

Status SoftwareUpdater::checkBoot(const Context& ctx, const IdentityProof& prove) const {
  auto inBootRecovery = [](const SoftwareState& s) {
    return s.pending && s.pending->phase == "boot_recovery";
  };
  // A first read without the lock: only a boot_recovery journal pays for locking, and the second
  // load under the lock catches an operation that moved on in between.
  if (!inBootRecovery(ZORV_TRY(load()))) return ok();
  fs::File lock = ZORV_TRY(lockSoftware());
  const SoftwareState state = ZORV_TRY(load());
  if (!inBootRecovery(state)) return fail("boot recovery operation changed");
  const SoftwareOperation& p = *state.pending;
  // The whole polling loop shares one serviceHealth deadline.
  auto [limited, cancel] = ctx.withTimeout(timings.serviceHealth);
  for (;;) {
    auto health = prove(limited);
    // The proved Manager must match the recorded project, profile, state and build, and run the
    // before release's version and digest.
    if (health && health->projectId == p.health.projectId && health->profileId == p.health.profileId &&
        health->state == p.health.state && health->buildId == p.health.buildId &&
        health->version == p.before.version && health->sha256 == p.before.sha256) {
      return finish(state, {.requestId = p.requestId,
                            .digest = p.digest,
                            .result = {.updated = false, .rolledBack = true, .health = *health},
                            .failure = "Interrupted Manager update recovered at boot"});
    }
    if (health && health->state == "recovery_required") {
      return fail("project recovery required after Manager boot rollback");
    }
    // When sleepFor reports false, polling stops and the boot check fails.
    if (!limited.sleepFor(timings.healthPoll)) return fail("boot rollback Manager health not verified");
  }
}

}  // namespace zorv::manager
