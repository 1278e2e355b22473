/*
 * Builds the native compatibility status document for target protocol 0, 33 or 34.
 * nativeCompatibilityStatus rejects an unknown target, and a native34 request while the running
 * set is {31} or {31,32}. It reports a pending journal as needing explicit recovery for its own
 * target. Otherwise review re-verifies the Manager/recovery pair, the Viewer and the protected
 * files, then fills in a review carrying their current digests.
 * nativeCompatibilityInitialOwnerConfig separately decides whether a running protocol set is
 * explained by the journal, and checks the recorded initial-owner digest against the journal's
 * before config.
 */
#include "runtime/manager/software/native_compatibility_status.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "core/managerwire/native_compatibility.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/software/native_compatibility.hpp"
#include "runtime/manager/software/recovery_executable.hpp"
#include "runtime/manager/software/software.hpp"
#include "runtime/manager/state/initial_owner.hpp"
#include "runtime/manager/supervision/viewer.hpp"

namespace zorv::manager {

namespace {

using Protocols = std::vector<json::Int>;
using StatusDocument = managerwire::NativeCompatibilityStatus;

// Lowercase hex of the sha256, the same form the expected*Sha256 fields compare against.
std::string hexSha(const json::Bytes& bytes) { return encoding::hexEncode(crypto::sha256(bytes)); }

// Views the bytes without copying, so the result is valid only while bytes is alive.
std::string_view text(const json::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Step 7: no attempt is pending; the review, or why there is none.
void review(const SoftwareUpdater& u, const Context& ctx, nativeCompatibilityHost& host,
            const NativeCompatibilityTarget& target, StatusDocument& s) {
  // Each failure below sets s.error and returns before available is set, and before any review is
  // filled in.
  auto state = u.load();
  if (!state) {
    s.error = state.error().text();
    return;
  }
  if (Status pair = verifyNativeCompatibilityPair(u, ctx, nullptr, *state, target.protocol); !pair) {
    s.error = pair.error().text();
    return;
  }
  if (Status viewer = host.NativeCompatibilityViewer(ctx, state->current.sha256); !viewer) {
    s.error = viewer.error().text();
    return;
  }
  // Cleared only once the Viewer check passes; nativeCompatibilityStatus sets it to true first.
  s.viewerRestartRequired = false;
  auto files = host.NativeCompatibilityFiles(ctx);
  if (!files) {
    s.error = files.error().text();
    return;
  }
  Config enrolled;
  if (!strictJSON(text(files->Enrollment), enrolled)) {
    s.error = "Invalid protected enrollment";
    return;
  }
  s.protocols = enrolled.nativeProtocols;
  // The enrollment is already at the target set, so no review is issued; it is available only if
  // the Viewer policy lists the same set.
  if (enrolled.nativeProtocols.value_or(Protocols{}) == target.set) {
    ViewerEnrollment viewer;
    if (strictJSON(text(files->Viewer), viewer) &&
        viewer.nativeProtocols.value_or(Protocols{}) == enrolled.nativeProtocols.value_or(Protocols{})) {
      s.available = true;
    } else {
      s.error = "Viewer compatibility policy differs from Manager";
    }
    return;
  }
  // Refuses when the protected files allow no step to this target, for example a predecessor set
  // other than the one permitted.
  if (auto step =
          nativeCompatibilityChangeTarget(files->Enrollment, files->Viewer, target.protocol, u.Config);
      !step) {
    s.error = step.error().text();
    return;
  }
  std::string hash;
  // An error and an absent release are both reported as an unverified recovery; hash is not used
  // here.
  auto recovery = knownRecoveryRelease(u, ctx, *state, hash);
  if (!recovery || !*recovery) {
    s.error = "Protected recovery not verified";
    return;
  }
  s.review = managerwire::ManagerNativeCompatibility{.expectedEnrollmentSha256 = hexSha(files->Enrollment),
                                                     .expectedViewerSha256 = hexSha(files->Viewer),
                                                     .expectedManagerSha256 = state->current.sha256,
                                                     .expectedRecoverySha256 = (*recovery)->sha256,
                                                     .allowRuntimeRestart = false,
                                                     .targetProtocol = target.protocol};
  s.available = true;
}

std::optional<Config> decodeConfig(const json::Bytes& bytes) {
  Config c;
  if (!strictJSON(text(bytes), c)) return std::nullopt;
  return c;
}

bool oneOf(std::string_view phase, std::initializer_list<std::string_view> phases) {
  return std::ranges::find(phases, phase) != phases.end();
}

}  // namespace

StatusDocument SoftwareUpdater::nativeCompatibilityStatus(const Context& ctx, json::Int target) const {
  StatusDocument s;
  // An absent list stays apart from an empty one.
  s.protocols = Config.nativeProtocols;
  // Stays true on every early return; only a review that passes the Viewer check clears it.
  s.viewerRestartRequired = true;
  const NativeCompatibilityTarget* step = nativeCompatibilityTarget(target);
  if (step == nullptr) {
    s.error = "Unknown native compatibility target";
    return s;
  }
  s.feature = std::string(step->feature);
  s.targetProtocols = step->set;
  const Protocols running = Config.nativeProtocols.value_or(Protocols{});
  // For example, a running {31,32} with target 34 is refused here, before the host or the journal
  // is consulted.
  if (target == 34 && (running == Protocols{31} || running == Protocols{31, 32})) {
    s.error =
        "Complete the explicitly reviewed native33 compatibility migration before native34; no native34 "
        "change is available";
    return s;
  }
  nativeCompatibilityHost* host = nativeCompatibilityHostOf(*this);
  // Without the host capability the document keeps its feature and target sets but has no error
  // and no review.
  if (host == nullptr) return s;
  auto journal = readNativeCompatibility(Config);
  if (!journal) {
    s.error = journal.error().text();
    return s;
  }
  if (*journal) {
    const nativeCompatibilityJournal& j = **journal;
    const json::Int journalTarget = j.input.targetProtocol;
    // A native34 query hides the id and phase of a journal for another target; the 0 and 33
    // queries show any journal's.
    if (target != 34 || journalTarget == 34) {
      s.requestId = j.requestId;
      s.phase = j.phase;
    }
    const bool pending = nativeCompatibilityPhasePending(j.phase);
    // A pending attempt is reported in full only to the status for its own target, so its recovery
    // is made against the input that was reviewed.
    if (pending && journalTarget != target) {
      s.error = "Compatibility recovery requires the status for its explicitly reviewed target protocol";
      return s;
    }
    if (pending) {
      s.pendingRequestId = j.requestId;
      s.pendingInput = j.input;
      s.error = "Explicit native compatibility recovery required";
      return s;
    }
  }
  review(*this, ctx, *host, *step, s);
  return s;
}

StatusDocument SoftwareUpdater::NativeCompatibilityStatus(const Context& ctx) const {
  return nativeCompatibilityStatus(ctx, 0);
}

StatusDocument SoftwareUpdater::NativeNumericCompatibilityStatus(const Context& ctx) const {
  return nativeCompatibilityStatus(ctx, 33);
}

StatusDocument SoftwareUpdater::NativeStateCompatibilityStatus(const Context& ctx) const {
  return nativeCompatibilityStatus(ctx, 34);
}

bool nativeCompatibilityInitialOwnerConfig(std::string_view recordedDigest, const Config& running) {
  const Protocols set = running.nativeProtocols.value_or(Protocols{});
  // Only these three running sets can come from a compatibility step; any other set is refused at
  // once.
  if (set != Protocols{31, 32} && set != Protocols{31, 32, 33} && set != Protocols{31, 32, 33, 34})
    return false;
  auto journal = readNativeCompatibility(running);
  if (!journal || !*journal) return false;
  const nativeCompatibilityJournal& j = **journal;
  std::optional<Config> before = decodeConfig(j.before.Enrollment);
  std::optional<Config> after = decodeConfig(j.after.Enrollment);
  if (!before || !after) return false;
  const Protocols from = before->nativeProtocols.value_or(Protocols{});
  const json::Int target = j.input.targetProtocol;
  const bool twoPredecessors =
      (target == 33 && from == Protocols{31, 32}) || (target == 34 && from == Protocols{31, 32, 33});
  // Running equal to the after config is accounted for at starting or complete. Running equal to
  // the before config is accounted for in the pre-publish and recovery phases, but only for the
  // two-predecessor steps. For example, target 33 from {31,32}, with running {31,32} at stopping,
  // is accounted for.
  const bool accounted = (running == *after && oneOf(j.phase, {"starting", "complete"})) ||
                         (twoPredecessors && running == *before &&
                          oneOf(j.phase, {"prepared", "stopping", "publishing", "recovered",
                                          "recovery_required", "recovery_starting"}));
  if (!accounted) return false;
  std::vector<Config> candidates = {*before};
  if (twoPredecessors) {
    // Adds the before config with each shorter earlier set. From {31,32} this adds only {31}; from
    // {31,32,33} it adds {31} and {31,32}. The loop stops at the first set as long as the
    // predecessor.
    for (const Protocols& earlier : {Protocols{31}, Protocols{31, 32}}) {
      if (earlier.size() >= from.size()) break;
      Config c = *before;
      c.nativeProtocols = earlier;
      candidates.push_back(std::move(c));
    }
  }
  // True if the recorded digest matches any candidate.
  return std::ranges::any_of(candidates,
                             [&](const Config& c) { return initialOwnerConfigSHA(c) == recordedDigest; });
}

}  // namespace zorv::manager
