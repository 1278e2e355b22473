// The proofs the bootstrap rests on (the never-activated Manager that runs,
// the signed candidate of the running executable) and the restoration of
// an interrupted or failed bootstrap.

#include <string>
#include <string_view>
#include <utility>

#include "base/encoding/encoding.hpp"
#include "base/fs/fs.hpp"
#include "core/managerwire/patterns.hpp"
#include "core/managerwire/software.hpp"
#include "core/updates/verifier.hpp"
#include "runtime/manager/control.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/software/software_bootstrap.hpp"
#include "runtime/manager/software/software_bootstrap_linux.hpp"
#include "runtime/manager/software/software_linux.hpp"
#include "runtime/manager/software/software_paths.hpp"
#include "runtime/manager/supervision/process_observer_linux.hpp"

namespace zorv::manager {

namespace {

// Limit passed to atomicJSON on every receipt write in this file.
constexpr std::size_t kReceiptLimit = 262144;

std::string textOf(const json::Bytes& b) { return {b.begin(), b.end()}; }

// True only for an error-free protocol-1 status with no build id and a journal in phase inactive
// with no current, previous or candidate release; recovery_required counts as inactive only when
// failedStart is set.
bool neverActivated(const ControlResponse& a, bool failedStart) {
  const Journal& j = a.journal;
  const bool state = a.boot.state == "inactive" || (failedStart && a.boot.state == "recovery_required");
  return !a.error && a.managerProtocol == 1 && state && a.boot.buildId.empty() && j.phase == "inactive" &&
         !j.current && !j.previous && !j.candidate;
}

// The restoration's steps up to the restart proof; any error here ends it
// as "recovery_required".
Status restoreInitial(const Context& ctx, linuxSoftwareHost& host, softwareBootstrapReceipt& receipt,
                      const std::string& receiptPath) {
  const ServiceUnit u = ZORV_TRY(host.unit(ctx));
  // A live main process must hash to the receipt's before or candidate release before it may be
  // stopped; anything else ends the restoration with the process left running.
  if (u.MainPID != 0) {
    auto sha = liveManagerSHA(ctx, static_cast<pid_t>(u.MainPID));
    if (!sha || (*sha != receipt.before.sha256 && *sha != receipt.candidate.sha256)) {
      return fail("unknown live Manager prevents bootstrap recovery");
    }
    // A candidate whose start failed may still report that failure; its
    // journal must show it never activated a project all the same.
    if (*sha == receipt.candidate.sha256) {
      ZORV_TRY(host.inspectInitial(ctx, receipt.candidate, true));
    } else {
      ZORV_TRY(host.inspectInitial(ctx, receipt.before));
    }
    ZORV_TRY(host.Stop(ctx));
  } else {
    // With no main process, a plain stop command is sent instead of host.Stop.
    ZORV_TRY(host.command(ctx, {"stop", std::string(kManagerService)}));
  }
  ZORV_TRY(host.requireInitialStopped(ctx));
  // recovering is written only once the Manager is confirmed stopped and before any file is
  // restored, so a later run sees an interrupted restoration as such.
  receipt.phase = "recovering";
  ZORV_TRY(atomicJSON(receiptPath, receipt, 0600, kReceiptLimit));
  // Index 2 of the recorded files is the entry used for the recovery unit.
  const softwareBootstrapFile& recoveryUnit = receipt.files.at(2);
  auto present = fs::lstat(host.updater->paths->recoveryUnit);
  // A missing recovery unit is accepted; any other lstat error ends the restoration.
  if (!present && !present.error().isNotFound()) return fail(present.error());
  if (present) {
    // An existing recovery unit must hold exactly the bytes recorded after the switch before its
    // service is stopped; otherwise nothing is restored.
    ZORV_TRY(bootstrapFileMatches(textOf(recoveryUnit.after), true, true, recoveryUnit));
    ZORV_TRY(host.command(ctx, {"stop", std::string(kRecoveryService)}));
  }
  // Restores the recorded files, then daemon-reload and start bring the initial Manager back.
  ZORV_TRY(bootstrapApplyFiles(receipt.files, true, true));
  ZORV_TRY(host.command(ctx, {"daemon-reload"}));
  ZORV_TRY(host.command(ctx, {"start", std::string(kManagerService)}));
  return ok();
}

}  // namespace

// Proves the main process is a never-activated Manager running release: the unit is active with a
// PID, the status answer passes neverActivated, the process executable hashes to release.sha256,
// and a second unit snapshot shows the same PID with no exit seen.
Result<SoftwareHealth> linuxSoftwareHost::inspectInitial(const Context& ctx, const SoftwareRelease& release,
                                                         bool failedStart) const {
  auto u = unit(ctx);
  if (!u || u->MainPID == 0 || u->ActiveState != "active")
    return fail("initial Manager service is not active");
  const auto pid = static_cast<pid_t>(u->MainPID);
  // The observer is opened before the status call, and closer closes it on every return path.
  std::unique_ptr<processObserver> observer = ZORV_TRY(observeProcess(pid));
  struct closer {
    processObserver& o;
    ~closer() { (void)o.Close(); }
  } closeObserver{*observer};
  const Config& config = updater->Config;
  ControlResponse answer = ZORV_TRY(control(
      ctx, u->MainPID, config, ControlRequest{.requestId = encoding::newUuid(), .command = "status"}));
  if (!neverActivated(answer, failedStart))
    return fail("bootstrap requires a never-activated inactive Manager");
  auto sha = liveManagerSHA(ctx, pid);
  if (!sha || *sha != release.sha256) {
    return fail("running initial Manager differs from the protected installation receipt");
  }
  auto again = unit(ctx);
  auto exited = observer->Exited();
  // Failing to read the second snapshot or the exit state also counts as a change.
  if (!again || !exited || *exited || again->MainPID != u->MainPID) {
    return fail("initial Manager changed during bootstrap preflight");
  }
  return SoftwareHealth{.projectId = config.identity.projectId,
                        .profileId = config.identity.profileId,
                        .version = release.version,
                        .sha256 = std::move(*sha),
                        .state = "inactive"};
}

// Checks run in a fixed order: update validity, version and hash form with the initial binding,
// envelope strictness, signature and version floor, then agreement of the signed version, binary
// hash and archive hash with the request.
Result<BootstrapCandidate> SoftwareUpdater::bootstrapCandidate(
    std::string_view version, std::string_view sha256, const managerwire::ManagerSoftwareUpdate& update,
    const SoftwareRelease& initial) const {
  ZORV_TRY(update.Validate());
  if (!managerwire::versionPattern.matches(version) || !managerwire::sha256Pattern.matches(sha256) ||
      update.expectedBinarySha256 != initial.sha256) {
    return fail("bootstrap requires the exact initial executable identity");
  }
  const std::string_view envelope(reinterpret_cast<const char*>(update.envelope.data()),
                                  update.envelope.size());
  ZORV_TRY(strictSoftwareEnvelope(envelope));
  // The initial binary itself is its own signed release: nothing installed
  // is older than it, so only the signature is asked for. Any other build
  // must be newer than the one it replaces.
  const bool itself = version == initial.version && sha256 == initial.sha256;
  // For example, with initial 0.47.32 the same version and hash verify against floor 0.0.0, while
  // a 0.47.33 build verifies against 0.47.32.
  updates::Manager v = verifier(itself ? "0.0.0" : initial.version);
  updates::Release signed_ = ZORV_TRY(v.Verify(envelope));
  // The signed archive hash in hex must equal update.sha256, and its first 16 digits name the
  // release.
  const std::string archive = encoding::hexEncode(signed_.info.sha256);
  if (signed_.info.version != version || !signed_.manager || signed_.manager->binarySha256 != sha256 ||
      archive != update.sha256) {
    return fail("bootstrap executable/version differs from the signed candidate");
  }
  return BootstrapCandidate{.release = {.name = std::string(version) + "-" + archive.substr(0, 16),
                                        .version = std::string(version),
                                        .sha256 = std::string(sha256),
                                        .envelope = update.envelope},
                            .verifier = std::move(v)};
}

// Runs restoreInitial, then polls inspectInitial against the before release until it passes or
// restartProof elapses; every failure records recovery_required and returns the review message
// joined with the cause.
Result<SoftwareBootstrapResult> recoverSoftwareBootstrap(const Context& ctx, linuxSoftwareHost& host,
                                                         softwareBootstrapReceipt receipt) {
  const std::string receiptPath = bootstrapReceiptPath(host.updater->Config.stateRoot);
  const auto failed = [&](const Error& failure) -> Result<SoftwareBootstrapResult> {
    receipt.phase = "recovery_required";
    std::vector<Error> errors{Error::msg("bootstrap recovery requires review; no project data was restored"),
                              failure};
    // A failed receipt write is appended as a further error rather than replacing the cause.
    if (Status written = atomicJSON(receiptPath, receipt, 0600, kReceiptLimit); !written) {
      errors.push_back(written.error());
    }
    return fail(join(std::move(errors)));
  };
  if (Status restored = restoreInitial(ctx, host, receipt, receiptPath); !restored) {
    return failed(restored.error());
  }
  const SoftwareTimings& timings = host.updater->timings;
  auto [limited, cancel] = ctx.withTimeout(timings.restartProof);
  for (;;) {
    // Success records recovered before returning; if that write fails, the run ends as
    // recovery_required instead.
    if (auto health = host.inspectInitial(limited, receipt.before)) {
      receipt.phase = "recovered";
      if (Status written = atomicJSON(receiptPath, receipt, 0600, kReceiptLimit); !written) {
        return failed(written.error());
      }
      return SoftwareBootstrapResult{.installed = false, .recovered = true, .health = std::move(*health)};
    }
    // Waits restartPoll between attempts; when the wait fails, the restart is reported as not
    // verified.
    if (!limited.sleepFor(timings.restartPoll)) {
      return failed(Error::msg("previous inactive Manager restart was not verified"));
    }
  }
}

}  // namespace zorv::manager
