/*
 * Loads the copy journal of a completed capture and checks it against that capture. The journal's
 * transfer must be format 1, validate for the capture's scope and carry exactly the capture's
 * bundle reference and trusted keys. A confirmed copy receipt, when present, must validate against
 * the transfer's scope and repeat the transfer unchanged.
 */
#include "runtime/manager/legacy/original_copy_linux.hpp"

#include <string>

#include "runtime/manager/legacy/original_capture_transaction_linux.hpp"

namespace zorv::manager {

namespace {

// The two reference types differ, so they are compared field by field; every one of the eight
// fields must match.
bool sameReference(const originalcopy::Reference& a, const OriginalBundleReference& b) {
  return a.formatVersion == b.formatVersion && a.projectId == b.projectId && a.profileId == b.profileId &&
         a.id == b.id && a.buildId == b.buildId && a.protocolVersion == b.protocolVersion &&
         a.bytes == b.bytes && a.sha256 == b.sha256;
}

bool transferOfCapture(const originalCopyJournal& j, const originalCaptureRecord& capture) {
  const originalcopy::Scope scope{capture.projectId, capture.profileId, capture.id};
  return j.formatVersion == 1 && capture.phase == "complete" && capture.reference &&
         j.transfer.Validate(scope) && sameReference(j.transfer.reference, *capture.reference) &&
         j.transfer.trustedKeys == capture.trustedKeys;
}

}  // namespace

Result<std::optional<originalCopyJournal>> loadOriginalCopy(const originalCaptureRecord& capture,
                                                            const Config& config) {
  // An oversized or undecodable journal and a mismatch with the capture all fail with this one
  // sentence; only a missing file returns none.
  constexpr std::string_view kTransfer = "protected original-copy transfer differs from completed capture";
  originalCopyJournal j;
  const std::string path = originalRecordPath(config, "original-copy-" + capture.id + ".json");
  if (!ZORV_TRY(readProtectedOriginalJSON(config, path, kOriginalCopyJournalLimit, kTransfer, j))) {
    return std::optional<originalCopyJournal>();
  }
  if (!transferOfCapture(j, capture)) return fail(std::string(kTransfer));
  // A journal without a receipt passes; one with a receipt passes only if that receipt belongs to
  // this transfer.
  if (j.copy && (!j.copy->Validate(j.transfer.scope) || j.copy->metadata != j.transfer)) {
    return fail("protected saved original-copy receipt differs from its transfer");
  }
  return std::optional(std::move(j));
}

}  // namespace zorv::manager
