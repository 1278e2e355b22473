/*
 * Loads recovery-key documents from the protected data directory and checks them against a copy
 * transfer's metadata. loadOriginalKey reads one request by its UUID and checks its format, id,
 * challenge and, when confirmed, its receipt and confirmation time. loadVerifiedOriginalKey reads
 * the capture's pointer, checks its scope, and then loads the named request through
 * loadOriginalKey, demanding a receipt. A missing file yields an empty optional, not an error.
 */
#include "runtime/manager/legacy/original_key_linux.hpp"

#include "base/time/time.hpp"
#include "core/managerwire/patterns.hpp"

namespace zorv::manager {

namespace {

// Callers enter only with a receipt. The time must parse as RFC 3339, the receipt must be for the
// stored challenge and valid for the transfer, and the confirmation time must lie in the
// challenge's window.
bool validConfirmation(const originalKeyRecord& r, const originalcopy::Metadata& transfer) {
  auto confirmedAt = time::parseRfc3339(r.confirmedAt);
  return confirmedAt && r.receipt->challenge == r.challenge && r.receipt->ValidateStored(transfer) &&
         r.challenge.ValidAt(*confirmedAt);
}

}  // namespace

Result<std::optional<originalKeyRecord>> loadOriginalKey(std::string_view keyRequestId, const Config& config,
                                                         const originalcopy::Metadata& transfer) {
  // Checked before the id becomes part of a file name, so a non-UUID id never reaches the file
  // system.
  if (!managerwire::validUUID(keyRequestId)) return fail("exact recovery-key request UUID required");
  originalKeyRecord r;
  const std::string path = originalRecordPath(config, "original-key-" + std::string(keyRequestId) + ".json");
  if (!ZORV_TRY(readOriginalKeyJSON(path, r, config))) return std::optional<originalKeyRecord>();
  // The stored challenge id must equal the requested id, so a record saved under another request's
  // file name is refused.
  if (r.formatVersion != 1 || r.challenge.id != keyRequestId || !r.challenge.Validate(transfer)) {
    return fail("protected recovery-key request differs from saved original");
  }
  if (r.receipt) {
    if (!validConfirmation(r, transfer)) return fail("protected recovery-key confirmation invalid");
  } else if (!r.confirmedAt.empty()) {
    return fail("unconfirmed recovery-key request has confirmation data");
  }
  return std::optional(std::move(r));
}

Result<std::optional<originalKeyRecord>> loadVerifiedOriginalKey(const Config& config,
                                                                 const originalcopy::Metadata& transfer) {
  originalKeyPointer pointer;
  const std::string path =
      originalRecordPath(config, "original-key-verified-" + transfer.scope.captureId + ".json");
  if (!ZORV_TRY(readOriginalKeyJSON(path, pointer, config))) return std::optional<originalKeyRecord>();
  if (pointer.formatVersion != 1 || pointer.scope != transfer.scope || !managerwire::validUUID(pointer.id)) {
    return fail("protected recovery-key confirmation scope invalid");
  }
  // Any failure of the named request (an error, no file, or no receipt) becomes the one error
  // below; the request's own error text is dropped.
  auto request = loadOriginalKey(pointer.id, config, transfer);
  if (!request || !*request || !(*request)->receipt) {
    return fail("protected recovery-key pointer has no confirmed receipt");
  }
  return std::move(*request);
}

}  // namespace zorv::manager
