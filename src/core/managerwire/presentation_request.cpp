/*
 * Validates one step of a compiled presentation transfer by its action: each action admits only
 * its own members. The order of checks decides which message wins. The frame policy comes first,
 * then the status shortcut, the transfer id and the base, then the bans across actions, and last
 * the checks for each action. Credential lists are checked by a separate function that activation
 * also uses.
 */
#include "core/managerwire/presentation_request.hpp"

#include <unordered_set>

#include "core/managerwire/patterns.hpp"

namespace zorv::managerwire {
namespace {

constexpr std::size_t kMaxUsernameBytes = 4096;
constexpr std::size_t kMaxPasswordBytes = 8192;
constexpr std::size_t kMaxCaBytes = 65536;

bool noNul(std::string_view s) { return s.find('\0') == std::string_view::npos; }

// A credential passes only as "opcua" or "mysql", with each secret within its byte limit (the
// limits are inclusive) and free of NUL bytes. A CA is allowed on "mysql" only.
bool validCredential(const RuntimeCredential& c) {
  return (c.type == "opcua" || c.type == "mysql") && c.username.size() <= kMaxUsernameBytes &&
         c.password.size() <= kMaxPasswordBytes && c.ca.size() <= kMaxCaBytes && noNul(c.username) &&
         noNul(c.password) && noNul(c.ca) && (c.ca.empty() || c.type == "mysql");
}

// Generation 0 means no base, and then both ids must be empty. A non-zero generation needs both
// ids as 64-character lowercase hex digests.
Status checkBase(const presentation::Base& base) {
  if (base.generation != 0) {
    if (!sha256Pattern.matches(base.releaseId) || !sha256Pattern.matches(base.presentationId)) {
      return fail("exact compiled presentation base required");
    }
  } else if (!base.releaseId.empty() || !base.presentationId.empty()) {
    return fail("inactive presentation base must be empty");
  }
  return ok();
}

// Status requests must leave every member but the action at its zero value. The base is compared
// with a default-constructed Base.
bool onlyAction(const PresentationRequest& r) {
  return r.transferId.empty() && r.base == presentation::Base{} && r.manifestSha256.empty() &&
         r.signatureSha256.empty() && r.objectSha256.empty() && !r.delta && r.credentials.empty() &&
         r.projectName.empty() && !r.replacement && !r.framePolicy;
}

Status checkObject(const PresentationRequest& r) {
  if (!sha256Pattern.matches(r.objectSha256)) return fail("exact compiled presentation object required");
  if (!r.delta) return ok();
  ZORV_TRY(r.delta->Validate());
  // The delta must produce exactly the object this request declares.
  if (r.delta->outputSha256 != r.objectSha256) return fail("delta output differs from declared object");
  return ok();
}

Status checkActivation(const PresentationRequest& r) {
  if (!ProjectDisplayNameValid(r.projectName) || (r.replacement && !r.replacement->Validate())) {
    return fail("invalid presentation project display/replacement scope");
  }
  return ValidateRuntimeCredentials(r.credentials);
}

}  // namespace

Status ValidateRuntimeCredentials(const std::vector<RuntimeCredential>& credentials) {
  if (credentials.size() > kMaxRuntimeCredentials) return fail("too many typed Runtime credentials");
  // The views point into the credentials vector, which outlives the set. Refs are compared byte
  // for byte, so refs that differ only in case count as distinct.
  std::unordered_set<std::string_view> refs;
  for (const RuntimeCredential& c : credentials) {
    if (!identifierPattern.matches(c.ref) || !refs.insert(c.ref).second || !validCredential(c)) {
      return fail("invalid or duplicate typed Runtime credentials");
    }
  }
  return ok();
}

Status PresentationRequest::Validate() const {
  // The policy is checked before the action, so a malformed policy reports its own error even on
  // status or an unknown action.
  ZORV_TRY(managerwire::Validate(framePolicy));
  if (framePolicy && action != "prepare" && action != "activate") {
    return fail("frame policy is permitted only on preparation and activation");
  }
  if (action == "status") {
    if (!onlyAction(*this)) return fail("presentation status accepts no mutation data");
    return ok();
  }
  // Every action but status needs a transfer id that validUUID accepts, in any of its spellings.
  if (!validUUID(transferId)) return fail("compiled presentation transfer UUID required");
  ZORV_TRY(checkBase(base));
  if (action != "activate" && (!credentials.empty() || !projectName.empty() || replacement)) {
    return fail("only presentation activation may provision scoped credentials");
  }
  if (action != "prepare" && (!manifestSha256.empty() || !signatureSha256.empty())) {
    return fail("unexpected presentation envelope metadata");
  }
  if (action != "object" && (!objectSha256.empty() || delta)) {
    return fail("unexpected presentation object metadata");
  }
  // Stage and receipt need nothing beyond the common checks above.
  if (action == "stage" || action == "receipt") return ok();
  if (action == "object") return checkObject(*this);
  if (action == "prepare") {
    if (!sha256Pattern.matches(manifestSha256) || !sha256Pattern.matches(signatureSha256)) {
      return fail("exact signed compiled presentation envelope required");
    }
    return ok();
  }
  if (action == "activate") return checkActivation(*this);
  // Reached only by unknown actions that passed the common checks, so a malformed transfer id is
  // reported before the unknown action.
  return fail("unsupported compiled presentation action");
}

}  // namespace zorv::managerwire
