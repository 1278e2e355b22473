/*
 * Checks a ManagerRequest in a fixed order and stops at the first failure. Identity comes first.
 * Next come the native-compatibility steps, read-only queries and presentation, which skip the
 * size cap. Then each bound member is rejected under an operation that is not its own. After that
 * come plain operations with no payload, stage and install under installRules, and finally the
 * table of operations that must carry exactly their own member. Most accepting paths end by
 * measuring the request's encoded JSON against kManagerRequestTransferLimit.
 */
#include "core/managerwire/request.hpp"

#include <algorithm>
#include <array>

#include "core/managerwire/patterns.hpp"

namespace zorv::managerwire {
namespace {

using Check = Status (*)(const ManagerRequest&);

// Counts the twelve optional payload members that hold a value, giving 0 to 12. Callers compare
// this count with 0 or 1 rather than naming each member that must be absent.
int payloads(const ManagerRequest& r) {
  return int(r.install.has_value()) + int(r.software.has_value()) + int(r.recovery.has_value()) +
         int(r.service.has_value()) + int(r.migration.has_value()) + int(r.original.has_value()) +
         int(r.handover.has_value()) + int(r.signingTrust.has_value()) + int(r.initialization.has_value()) +
         int(r.abnormalRecovery.has_value()) + int(r.presentation.has_value()) +
         int(r.nativeCompatibility.has_value());
}

template <std::size_t N>
bool in(std::string_view op, const std::array<std::string_view, N>& names) {
  // An empty operation never matches. This matters because an unused Names slot holds an empty
  // view, and an empty operation must not match that slot.
  return !op.empty() && std::ranges::find(names, op) != names.end();
}

// One or two operation names; an unused slot stays empty.
using Names = std::array<std::string_view, 2>;

// A member present with any operation but its own.
struct Binding {
  // Tells whether this binding's member holds a value in the request.
  bool (*present)(const ManagerRequest&);
  Names operations;
  std::string_view message;
};

// Checked for every operation that is not exempt, before the plain, install and table paths. As a
// result, a stray member gets its own message rather than a generic one; for example, service on
// "status" reports service-template data. Install, software, recovery, presentation and native
// compatibility are not listed here. They are rejected by payload counts, installRules, the exempt
// checks or the unsupported-operation fallback.
const std::array<Binding, 7> kBindings = {{
    {[](const ManagerRequest& r) { return r.service.has_value(); },
     {"software-refresh-service", "software-recover-service"},
     "unexpected service-template data"},
    {[](const ManagerRequest& r) { return r.migration.has_value(); },
     {"initial-migration"},
     "unexpected initial migration recovery data"},
    {[](const ManagerRequest& r) { return r.original.has_value(); },
     {"original-recovery"},
     "unexpected original recovery data"},
    {[](const ManagerRequest& r) { return r.handover.has_value(); },
     {"initial-handover"},
     "unexpected initial handover data"},
    {[](const ManagerRequest& r) { return r.signingTrust.has_value(); },
     {"signing-trust"},
     "unexpected signing-trust data"},
    {[](const ManagerRequest& r) { return r.initialization.has_value(); },
     {"initialize-runtime"},
     "unexpected Runtime initialization data"},
    {[](const ManagerRequest& r) { return r.abnormalRecovery.has_value(); },
     {"recover-abnormal"},
     "unexpected abnormal Runtime recovery data"},
}};

// An operation that carries exactly its own payload member.
struct Operation {
  Names names;
  bool (*present)(const ManagerRequest&);
  std::string_view message;
  Check validate;
  // Whether the encoded-size cap applies after the member validates.
  bool transferLimit;
};

// Validate calls an entry's validate only after its present predicate returned true, so each
// lambda's dereference finds a value. The migration and original validators also receive the
// request's project and profile scope.
const std::array<Operation, 9> kOperations = {{
    {{"software-update"},
     [](const ManagerRequest& r) { return r.software.has_value(); },
     "only signed software data is permitted for a Manager update",
     [](const ManagerRequest& r) { return r.software->Validate(); },
     true},
    {{"software-refresh-service", "software-recover-service"},
     [](const ManagerRequest& r) { return r.service.has_value(); },
     "only scoped service-template identities are permitted",
     [](const ManagerRequest& r) { return r.service->Validate(); },
     true},
    {{"software-refresh-recovery"},
     [](const ManagerRequest& r) { return r.recovery.has_value(); },
     "only scoped recovery refresh data is permitted",
     [](const ManagerRequest& r) { return r.recovery->Validate(); },
     true},
    {{"signing-trust"},
     [](const ManagerRequest& r) { return r.signingTrust.has_value(); },
     "only scoped signing-trust data permitted",
     [](const ManagerRequest& r) { return r.signingTrust->Validate(); },
     true},
    {{"initial-handover"},
     [](const ManagerRequest& r) { return r.handover.has_value(); },
     "only exact initial handover data is permitted",
     [](const ManagerRequest& r) { return r.handover->Validate(); },
     true},
    {{"initial-migration"},
     [](const ManagerRequest& r) { return r.migration.has_value(); },
     "only scoped initial migration recovery data is permitted",
     [](const ManagerRequest& r) { return r.migration->Validate(r.projectId, r.profileId); },
     true},
    {{"original-recovery"},
     [](const ManagerRequest& r) { return r.original.has_value(); },
     "only scoped original recovery data is permitted",
     [](const ManagerRequest& r) { return r.original->Validate(r.projectId, r.profileId); },
     true},
    {{"recover-abnormal"},
     [](const ManagerRequest& r) { return r.abnormalRecovery.has_value(); },
     "only scoped abnormal Runtime recovery data permitted",
     [](const ManagerRequest& r) { return r.abnormalRecovery->Validate(); },
     false},
    {{"initialize-runtime"},
     [](const ManagerRequest& r) { return r.initialization.has_value(); },
     "only scoped first Runtime initialization data permitted",
     [](const ManagerRequest& r) { return r.initialization->Validate(); },
     false},
}};

constexpr std::array<std::string_view, 2> kNativeSteps = {"software-refresh-native-compatibility",
                                                          "software-recover-native-compatibility"};

constexpr std::array<std::string_view, 6> kReadOnly = {
    "software-native-compatibility-status",
    "software-native-numeric-compatibility-status",
    "software-native-state-compatibility-status",
    "project-feature-catalog-v2",
    "project-feature-catalog-v3",
    "recover-abnormal-plan",
};

constexpr std::array<std::string_view, 9> kPlain = {
    "status",           "project-status",   "start", "stop", "recover", "rollback", "software-status",
    "software-recover", "runtime-endpoint",
};

// The cap is inclusive: an encoding of exactly 1048576 bytes passes and 1048577 fails.
Status transferLimit(const ManagerRequest& r) {
  // Counted on the writer's own bytes, escapes of <, > and & included.
  if (json::encode(r).size() > kManagerRequestTransferLimit)
    return fail("Manager request exceeds transfer limit");
  return ok();
}

Status installRules(const ManagerRequest& r) {
  const std::optional<ManagerInstall>& in = r.install;
  // The package name is derived from the digest. For a digest d, only "pkg-" + d + ".zorvpkg" is
  // accepted, so a different digest or an extra suffix fails. Software or recovery alongside
  // install also fails here.
  if (r.software || r.recovery || !in || !sha256Pattern.matches(in->sha256) ||
      in->package != "pkg-" + in->sha256 + ".zorvpkg" || !identifierPattern.matches(in->buildId) ||
      in->credentials.size() > kMaxRuntimeCredentials) {
    return fail("content-addressed Manager package and build identity required");
  }
  // The frame policy's own error is returned unchanged.
  ZORV_TRY(Validate(in->framePolicy));
  if (r.operation == "stage" && !in->credentials.empty())
    return fail("stage cannot provision Runtime credentials");
  if (!ProjectDisplayNameValid(in->projectName))
    return fail("invalid project replacement scope or display name");
  // A replacement is allowed only on install. It must validate itself and must differ from the
  // request scope in the project, the profile or both.
  if (const auto& rep = in->replacement) {
    // The replacement names the project deployed now; the request's scope
    // is the project that replaces it.
    bool sameScope = rep->expectedProjectId == r.projectId && rep->expectedProfileId == r.profileId;
    if (r.operation != "install" || !rep->Validate() || sameScope) {
      return fail("invalid project replacement scope or display name");
    }
  }
  // The final result is the credential check, so a duplicate credential reports its own error.
  return ValidateRuntimeCredentials(in->credentials);
}

// Steps 2 to 5: the members whose operations need no transfer limit.
std::optional<Status> exemptOperations(const ManagerRequest& r) {
  // Returns nullopt when the operation is none of these, which tells Validate to continue. A
  // returned Status is final and skips the size cap.
  const std::string& op = r.operation;
  // Native data outside the two native steps is rejected before the read-only and presentation
  // checks, so it wins over their messages.
  if (r.nativeCompatibility && !in(op, kNativeSteps)) return fail("unexpected native compatibility data");
  if (in(op, kNativeSteps)) {
    // With nativeCompatibility present, a count of 1 means it is the only payload member.
    if (!r.nativeCompatibility || payloads(r) != 1)
      return fail("only scoped native compatibility review data permitted");
    return r.nativeCompatibility->Validate();
  }
  if (in(op, kReadOnly)) {
    // Any payload member on a read-only query gets this one message, whichever member it is.
    if (payloads(r) != 0) return fail("native compatibility status accepts no mutation data");
    return ok();
  }
  if (r.presentation && op != "presentation") return fail("unexpected compiled presentation data");
  if (op == "presentation") {
    if (!r.presentation || payloads(r) != 1) return fail("only scoped compiled presentation data permitted");
    return r.presentation->Validate();
  }
  return std::nullopt;
}

}  // namespace

Status ManagerRequest::Validate() const {
  if (formatVersion != 1 || !identifierPattern.matches(projectId) || !identifierPattern.matches(profileId) ||
      !validUUID(requestId)) {
    return fail("invalid Manager request identity");
  }
  // Every exempt operation returns here, so none of them reaches the bindings or the transfer
  // limit.
  if (auto done = exemptOperations(*this)) return *done;
  for (const Binding& b : kBindings) {
    if (b.present(*this) && !in(operation, b.operations)) return fail(std::string(b.message));
  }
  // These operations take no payload. Any member that got past the bindings, such as software on
  // "software-status", reports install data.
  if (in(operation, kPlain)) {
    if (payloads(*this) != 0) return fail("unexpected Manager install data");
    return transferLimit(*this);
  }
  if (operation == "stage" || operation == "install") {
    ZORV_TRY(installRules(*this));
    return transferLimit(*this);
  }
  // Each operation name appears in at most one entry, so the first match decides the result. A
  // missing own member or any second member returns that entry's message.
  for (const Operation& o : kOperations) {
    if (!in(operation, o.names)) continue;
    if (!o.present(*this) || payloads(*this) != 1) return fail(std::string(o.message));
    ZORV_TRY(o.validate(*this));
    return o.transferLimit ? transferLimit(*this) : ok();
  }
  // Reached by unknown operations and by an empty operation, which matches no list.
  return fail("unsupported Manager device operation");
}

}  // namespace zorv::managerwire
