/*
 * Derives and checks the journaled step that widens the enrolled native protocols of both the
 * enrollment and the Viewer policy. A target in kTargets fixes which protocol sets may come before
 * the step and which set comes after it. nativeCompatibilityChangeTarget parses both policy files,
 * requires that they match each other and the running config, and re-encodes them with only
 * nativeProtocols replaced. readNativeCompatibility loads the journal from the state root and
 * rejects it unless its scope, time and phase are valid and its after files are exactly what the
 * change derives from its before files. saveNativeCompatibility stamps the phase and time on every
 * write, so the file holds the latest phase reached.
 */
#include "runtime/manager/software/native_compatibility.hpp"

#include <algorithm>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/text/paths.hpp"
#include "base/time/time.hpp"
#include "core/managerwire/patterns.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/software/service_refresh.hpp"
#include "runtime/manager/software/software.hpp"
#include "runtime/manager/supervision/viewer.hpp"

namespace zorv::manager {

namespace {

using Protocols = std::vector<json::Int>;

// Each step lists the exact prior protocol sets it accepts and the set it writes. Protocol 0 names
// the first step, so target 0 turns {31} into {31, 32}. Target 33 accepts either {31} or {31, 32}
// and yields {31, 32, 33}.
const NativeCompatibilityTarget kTargets[] = {
    {.protocol = 0,
     .feature = "manager-native-compatibility-refresh-v1",
     .predecessors = {{31}},
     .set = {31, 32}},
    {.protocol = 33,
     .feature = "manager-native-numeric-compatibility-v1",
     .predecessors = {{31}, {31, 32}},
     .set = {31, 32, 33}},
    {.protocol = 34,
     .feature = "manager-native-state-compatibility-v1",
     .predecessors = {{31, 32, 33}},
     .set = {31, 32, 33, 34}},
};

// Takes the digest of the exact file bytes, in the form compared with the hex digests a review
// carries.
std::string hexSha(const json::Bytes& bytes) { return encoding::hexEncode(crypto::sha256(bytes)); }

// Views the bytes as text without copying, so the view is valid only while the bytes live.
std::string_view text(const json::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

json::Bytes bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The enrollment with its native protocols set aside.
Config withoutProtocols(Config c) {
  // Clearing the optional lets two configs be compared on every other field, so only
  // nativeProtocols may differ.
  c.nativeProtocols.reset();
  return c;
}

// Whether the pair is one reviewed Linux enrollment and its Viewer policy.
bool matchingPair(const Config& e, const ViewerEnrollment& v, const Config& running) {
  if (!Validate(e) || e.identity != running.identity || e.platform != "linux-amd64") return false;
  if (v.projectId != e.identity.projectId || v.profileId != e.identity.profileId || v.mode != e.mode ||
      v.platform != e.platform || v.releaseRoot != e.releaseRoot) {
    return false;
  }
  using Keys = std::map<std::string, std::string>;
  using Names = std::vector<std::string>;
  // An absent optional compares as empty, so a missing list on one side equals an empty list on
  // the other. The backend and renderer accounts must both be nonzero and distinct.
  return v.trustedKeys.value_or(Keys{}) == e.trustedKeys.value_or(Keys{}) &&
         v.backendProtocols.value_or(Names{}) == e.backendProtocols.value_or(Names{}) &&
         v.nativeProtocols.value_or(Protocols{}) == e.nativeProtocols.value_or(Protocols{}) &&
         v.backendUid != 0 && v.rendererUid != 0 && v.backendUid != v.rendererUid;
}

// Ties a journal to this installation: format 1, this identity, a valid request id and input,
// before files whose digests are the reviewed ones, and a health record of this project and
// profile running the expected Manager digest.
Status journalScope(const nativeCompatibilityJournal& j, const Config& config) {
  const Identity& id = config.identity;
  if (j.formatVersion != 1 || j.identity != id || !managerwire::validUUID(j.requestId) ||
      !j.input.Validate() || hexSha(j.before.Enrollment) != j.input.expectedEnrollmentSha256 ||
      hexSha(j.before.Viewer) != j.input.expectedViewerSha256 || j.health.projectId != id.projectId ||
      j.health.profileId != id.profileId || j.health.sha256 != j.input.expectedManagerSha256) {
    return fail("native compatibility journal scope differs");
  }
  return ok();
}

}  // namespace

// Does a linear lookup in the static table, so a returned pointer stays valid for the life of the
// program.
const NativeCompatibilityTarget* nativeCompatibilityTarget(json::Int protocol) {
  for (const NativeCompatibilityTarget& t : kTargets) {
    if (t.protocol == protocol) return &t;
  }
  return nullptr;
}

bool nativeCompatibilityPhasePending(std::string_view phase) {
  // Counts any other phase as pending, unknown strings included. readNativeCompatibility rejects
  // unknown phases before nativeCompatibilityPending gets here.
  return phase != "complete" && phase != "recovered";
}

nativeCompatibilityHost* nativeCompatibilityHostOf(const SoftwareUpdater& u) {
  return dynamic_cast<nativeCompatibilityHost*>(u.Host.get());
}

std::string nativeCompatibilityPath(std::string_view stateRoot) {
  return text::join(stateRoot, "data/native-compatibility.json");
}

Result<nativeCompatibilityFiles> nativeCompatibilityChangeTarget(const json::Bytes& enrollment,
                                                                 const json::Bytes& viewer, json::Int target,
                                                                 const Config& running) {
  const NativeCompatibilityTarget* step = nativeCompatibilityTarget(target);
  if (step == nullptr) return fail("unknown native compatibility target");
  Config e;
  ViewerEnrollment v;
  if (!strictJSON(text(enrollment), e) || !strictJSON(text(viewer), v) || !matchingPair(e, v, running)) {
    return fail(
        "reviewed LinuxAMD64 enrollment and Viewer with matching protocols and separate accounts required");
  }
  // The enrolled set must equal a predecessor element by element and in order. An absent set
  // compares as empty, and no listed predecessor is empty, so an absent set matches none.
  if (std::ranges::find(step->predecessors, e.nativeProtocols.value_or(Protocols{})) ==
      step->predecessors.end())
    return fail("only the fixed additive native compatibility predecessor policy is permitted");
  // Only the protocols may differ from the running enrollment, so the step cannot carry other
  // policy edits.
  if (withoutProtocols(e) != withoutProtocols(running))
    return fail("enrolled project/profile/operator/key policy changed");
  // Both files get the same set, so the pair still passes matchingPair after the step.
  e.nativeProtocols = step->set;
  v.nativeProtocols = step->set;
  // Re-encodes from the parsed values, each with a trailing newline. Because the output depends
  // only on those values, readNativeCompatibility can re-derive after from before and compare
  // bytes.
  return nativeCompatibilityFiles{.Enrollment = bytes(json::encode(e, true) + "\n"),
                                  .Viewer = bytes(json::encode(v, true) + "\n")};
}

Result<std::optional<nativeCompatibilityJournal>> readNativeCompatibility(const Config& config) {
  nativeCompatibilityJournal j;
  if (Status read = readPrivateServiceJSON(nativeCompatibilityPath(config.stateRoot), j, config); !read) {
    // A missing journal means no step is under way; any other read error fails.
    if (read.error().isNotFound()) return std::nullopt;
    return fail(read.error());
  }
  ZORV_TRY(journalScope(j, config));
  ZORV_TRY(time::parseRfc3339(j.updatedAt));
  if (std::ranges::find(kNativeCompatibilityPhases, j.phase) == std::end(kNativeCompatibilityPhases))
    return fail("unknown native compatibility phase");
  // Re-derives the after files from the journaled before files and target against the current
  // config. A mismatch means the journal would publish something other than the fixed step.
  nativeCompatibilityFiles after = ZORV_TRY(
      nativeCompatibilityChangeTarget(j.before.Enrollment, j.before.Viewer, j.input.targetProtocol, config));
  if (after != j.after) return fail("native compatibility journal changes unrelated policy");
  return j;
}

Result<bool> nativeCompatibilityPending(const Config& config) {
  std::optional<nativeCompatibilityJournal> j = ZORV_TRY(readNativeCompatibility(config));
  // Read or validation errors propagate instead of counting as not pending.
  return j && nativeCompatibilityPhasePending(j->phase);
}

Status saveNativeCompatibility(const SoftwareUpdater& u, nativeCompatibilityJournal& journal,
                               std::string_view phase) {
  journal.phase = std::string(phase);
  // Takes the time from the updater's clock, in UTC.
  journal.updatedAt = time::formatRfc3339(u.clock->now().toUtc());
  return writeServiceJSON(u, nativeCompatibilityPath(u.Config.stateRoot), journal);
}

}  // namespace zorv::manager
