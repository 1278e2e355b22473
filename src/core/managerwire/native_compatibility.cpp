/*
 * Checks the native-protocol compatibility payloads. Three steps, keyed by feature name, each give
 * the protocol set a device holds after the step and up to two sets accepted before it. A status
 * is checked by looking up its step and then, in order: target set, sizes and UUIDs, the
 * predecessor rule, phase, pending input and review. The first failure is the one reported.
 */
#include "core/managerwire/native_compatibility.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "core/managerwire/patterns.hpp"
#include "core/managerwire/provider_profile_internal.hpp"

namespace zorv::managerwire {
namespace {

using ProtocolSet = std::span<const json::Int>;

// These bound a status answer: at most 16 listed protocols and 4000 bytes of error text.
constexpr std::size_t kMaxProtocols = 16;
constexpr std::size_t kMaxErrorBytes = 4000;

constexpr std::array<json::Int, 1> k31 = {31};
constexpr std::array<json::Int, 2> k31to32 = {31, 32};
constexpr std::array<json::Int, 3> k31to33 = {31, 32, 33};
constexpr std::array<json::Int, 4> k31to34 = {31, 32, 33, 34};

struct Step {
  json::Int targetProtocol;
  std::string_view feature;
  ProtocolSet after;
  std::array<ProtocolSet, 2> before;  // empty spans are unused slots
};

// The refresh step has target 0 and accepts only 31 before it; step 33 accepts 31 or 31,32; step
// 34 accepts only 31,32,33.
const std::array<Step, 3> kSteps = {{
    {0, "manager-native-compatibility-refresh-v1", k31to32, {ProtocolSet(k31), ProtocolSet()}},
    {33, "manager-native-numeric-compatibility-v1", k31to33, {ProtocolSet(k31), ProtocolSet(k31to32)}},
    {34, "manager-native-state-compatibility-v1", k31to34, {ProtocolSet(k31to33), ProtocolSet()}},
}};

constexpr std::array<std::string_view, 8> kJournalPhases = {
    "prepared", "stopping",          "publishing", "starting",
    "complete", "recovery_starting", "recovered",  "recovery_required",
};

// In order and of equal length: protocol sets are never compared as sets.
bool sameSet(const std::optional<std::vector<json::Int>>& have, ProtocolSet want) {
  return std::ranges::equal(listOf(have), want);
}

bool acceptedBefore(const Step& step, const std::optional<std::vector<json::Int>>& protocols) {
  // Empty slots are skipped, so an unused second span never matches an empty or absent protocol
  // list.
  return std::ranges::any_of(step.before, [&](ProtocolSet s) { return !s.empty() && sameSet(protocols, s); });
}

const Step* stepOf(std::string_view feature) {
  auto it = std::ranges::find(kSteps, feature, &Step::feature);
  return it == kSteps.end() ? nullptr : &*it;
}

// Only a state step whose enrollment still holds 31 or 31, 32 is refused
// outright, and must then say why without offering anything.
bool predecessorHolds(const NativeCompatibilityStatus& s, const Step& step) {
  // The rule holds for every step except 34, and for step 34 whenever the protocols are already
  // 31,32,33 or 31,32,33,34.
  if (step.targetProtocol != 34 || acceptedBefore(step, s.protocols) || sameSet(s.protocols, step.after)) {
    return true;
  }
  const bool older = sameSet(s.protocols, k31) || sameSet(s.protocols, k31to32);
  // An older enrollment passes only as a refusal: no availability, review, pending data, receipt
  // or phase, and a non-empty error. For example, protocols [31,32] with an empty error fails.
  return older && !s.available && !s.review && s.pendingRequestId.empty() && !s.pendingInput &&
         s.requestId.empty() && s.phase.empty() && !s.error.empty();
}

bool recoveryInputHolds(const NativeCompatibilityStatus& s, const Step& step) {
  // Without a pending request no input may be attached; with one, the input must target this step
  // and pass its own Validate.
  if (s.pendingRequestId.empty()) return !s.pendingInput;
  return s.pendingInput && s.pendingInput->targetProtocol == step.targetProtocol &&
         s.pendingInput->Validate().has_value();
}

bool reviewHolds(const NativeCompatibilityStatus& s, const Step& step) {
  if (!s.review) return true;
  // The review offers the hashes; consent is the operator's to add.
  ManagerNativeCompatibility consented = *s.review;
  // The review must arrive with allowRuntimeRestart false but must otherwise pass Validate, so it
  // is checked on a copy with consent set; it must also match an accepted predecessor set.
  consented.allowRuntimeRestart = true;
  return !s.review->allowRuntimeRestart && s.review->targetProtocol == step.targetProtocol &&
         consented.Validate().has_value() && acceptedBefore(step, s.protocols);
}

}  // namespace

Status ManagerNativeCompatibility::Validate() const {
  const bool target = targetProtocol == 0 || targetProtocol == 33 || targetProtocol == 34;
  const bool hashes =
      sha256Pattern.matches(expectedEnrollmentSha256) && sha256Pattern.matches(expectedViewerSha256) &&
      sha256Pattern.matches(expectedManagerSha256) && sha256Pattern.matches(expectedRecoverySha256);
  // Target, consent and all four hashes must pass together, and one message covers every failure.
  if (!target || !allowRuntimeRestart || !hashes) {
    return fail(
        "reviewed enrollment, Viewer, signed Manager/recovery hashes and explicit Runtime restart consent "
        "required");
  }
  return ok();
}

Status NativeCompatibilityStatus::Validate() const {
  const Step* step = stepOf(feature);
  if (step == nullptr) return fail("invalid native compatibility feature");
  // targetProtocols must equal the step's after-set exactly, and pendingRequestId is checked only
  // when it is present.
  if (!sameSet(targetProtocols, step->after) || listOf(protocols).size() > kMaxProtocols ||
      error.size() > kMaxErrorBytes || (!pendingRequestId.empty() && !validUUID(pendingRequestId))) {
    return fail("invalid native compatibility status");
  }
  if (!predecessorHolds(*this, *step)) {
    return fail("native34 compatibility requires the exact enrolled33 predecessor policy");
  }
  if (!requestId.empty() && !validUUID(requestId)) return fail("invalid native compatibility receipt UUID");
  if (!phase.empty() && std::ranges::find(kJournalPhases, phase) == kJournalPhases.end()) {
    return fail("invalid native compatibility phase");
  }
  if (!recoveryInputHolds(*this, *step)) return fail("invalid native compatibility recovery input");
  if (!reviewHolds(*this, *step)) return fail("invalid native compatibility review");
  return ok();
}

}  // namespace zorv::managerwire
