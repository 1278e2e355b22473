/*
 * Reads and writes the admission receipt, a once-written JSON file under the state root, and takes
 * the backend through readiness and activation. readGoAdmission trusts the data directory before
 * reading and the file after, and it accepts only a receipt whose version, project, profile,
 * build, operation and timestamp all check out. recordGoAdmission writes a receipt only when none
 * reads back. ProcessServices::Ready polls the backend status under the instance mutex until it
 * agrees with the stored record. Enable records the receipt before it sends the activate request.
 */
#include "runtime/manager/supervision/admission.hpp"

#include <chrono>

#include "base/text/paths.hpp"
#include "base/time/clock.hpp"
#include "base/time/time.hpp"
#include "core/managerwire/patterns.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {
namespace {

// Byte cap used both when reading the receipt and when writing it.
constexpr std::size_t kReceiptLimit = 16384;

std::string receiptPath(const Config& config) {
  return text::join(config.stateRoot, "data/go-admission.json");
}

}  // namespace

Result<std::optional<admissionReceipt>> readGoAdmission(const Config& config) {
  ZORV_TRY(checkTrustedPath(text::join(config.stateRoot, "data"), config.production()));
  std::string path = receiptPath(config);
  Result<std::string> data = readPrivateManagerReceipt(path, kReceiptLimit);
  if (!data) {
    // A missing file is not an error: it reads as no admission ever attempted, and the caller gets
    // an empty optional.
    if (data.error().isNotFound()) return std::optional<admissionReceipt>();
    return fail(data.error());
  }
  // The file itself is trust-checked only after a successful read, so a missing receipt never
  // reaches this check.
  ZORV_TRY(checkTrustedPath(path, config.production()));
  // Any mismatch fails instead of reading as absent, so recordGoAdmission, which propagates this
  // error, never overwrites a receipt it cannot accept.
  admissionReceipt r;
  if (!strictJSON(*data, r) || r.formatVersion != 1 || r.projectId != config.identity.projectId ||
      r.profileId != config.identity.profileId || !identifierPattern.matches(r.buildId) ||
      !managerwire::validUUID(r.operationId)) {
    return fail("Go admission history is invalid; legacy rollback must remain blocked");
  }
  if (!time::parseRfc3339(r.attemptedAt)) return fail("Go admission history timestamp is invalid");
  return std::optional<admissionReceipt>(std::move(r));
}

Status recordGoAdmission(const ProcessRecord* record, const Config& config) {
  // These are the same build and operation rules readGoAdmission applies, so a receipt written
  // from an accepted record reads back valid.
  if (record == nullptr || !identifierPattern.matches(record->buildId) ||
      !managerwire::validUUID(record->startupOperationId)) {
    return fail("scoped Go startup identity required before admission");
  }
  // An existing valid receipt is kept untouched, and an invalid one fails here, so the file is
  // written at most once.
  if (ZORV_TRY(readGoAdmission(config))) return ok();
  admissionReceipt r{.formatVersion = 1,
                     .projectId = config.identity.projectId,
                     .profileId = config.identity.profileId,
                     .buildId = record->buildId,
                     .operationId = record->startupOperationId,
                     .attemptedAt = time::formatRfc3339(time::systemClock().now())};
  return atomicJSONKeepingReserve(config.stateRoot, receiptPath(config), r, 0600, kReceiptLimit);
}

namespace {

// Readiness gets 15 seconds in all, with one status call per 100 ms tick.
constexpr std::chrono::seconds kReadinessLimit{15};
constexpr std::chrono::milliseconds kReadinessTick{100};
// How often the wait between ticks looks for the launched child's exit.
constexpr std::chrono::milliseconds kExitLook{5};

// The status must not be prepared for update, must agree with the record's admission flag, and
// must be either admitting or paused; for example, a record with admission off and a status that
// is neither admitting nor paused is not ready.
bool readyState(const backendStatus& s, const ProcessRecord& record) {
  return !s.preparedForUpdate && s.admissionEnabled == record.admissionEnabled &&
         (s.admissionEnabled || s.paused);
}

}  // namespace

Status ProcessServices::Ready(const Context& ctx, const Release& release) {
  // The mutex stays held for the whole wait, up to the 15 second limit.
  std::lock_guard lock(mu);
  std::optional<ProcessRecord> record = ZORV_TRY(load());
  if (!record || record->releaseName != release.name || record->exitVerified) {
    return fail("expected backend process not owned");
  }
  // Only a child of this instance has an exit signal to watch.
  std::shared_ptr<processExit> exit =
      command_ && live_ && exit_ && live_->processId == record->processId ? exit_ : nullptr;
  auto [limited, cancel] = ctx.withTimeout(kReadinessLimit);
  // Ticks advance from a fixed start, so a slow call does not shift the schedule; a call that
  // overruns its tick skips the inner wait and the next call starts at once.
  auto nextTick = std::chrono::steady_clock::now();
  std::optional<Error> last;
  for (bool first = true;; first = false) {
    backendStatus status;
    Status st = checkStatus(limited, *record, release, status);
    // After the status call, so that a backend that printed until it
    // answered is bounded before its admission writes anything.
    boundOutput();
    if (st && readyState(status, *record)) return ok();
    // A call that the deadline cut short learnt nothing of the backend: the
    // cause stays what the call before it found.
    if (first || st || !limited.done()) last = st ? std::nullopt : std::optional<Error>(st.error());
    nextTick += kReadinessTick;
    while (std::chrono::steady_clock::now() < nextTick) {
      if (exit && exit->done.load()) return fail("backend exited before readiness");
      // The wait ends with a failure carrying the last meaningful cause when the deadline has
      // passed or the 5 ms sleep does not complete.
      if (limited.done() || !limited.sleepFor(kExitLook)) {
        return fail(Error::operation("runtime_readiness_failed",
                                     "Identita o avvio del backend non verificati entro il timeout", last));
      }
    }
  }
}

Status ProcessServices::Enable(const Context& ctx, const Release& release) {
  std::lock_guard lock(mu);
  std::optional<ProcessRecord> record = ZORV_TRY(load());
  if (!record || record->releaseName != release.name || record->exitVerified) {
    return fail("wrong backend activation owner");
  }
  backendStatus status;
  // The backend must answer a status call before any receipt is written.
  ZORV_TRY(checkStatus(ctx, *record, release, status));
  // Set before the receipt write, so it stays set even if the write or the activate request fails.
  admissionAttempted_ = true;
  // The receipt goes to disk before the activate request, so an admission the backend may act on
  // is always on record.
  ZORV_TRY(recordGoAdmission(&*record, config_));
  backendControlRequest body{.buildId = record->buildId,
                             .operationId = record->startupOperationId,
                             .projectId = release.manifest.projectId};
  backendAdmissionAcknowledgement ack;
  ZORV_TRY(request(ctx, *record, "POST", "activate", body, ack));
  // The acknowledgement must name the same process and startup operation and report admission on.
  if (ack.processId != record->processId || ack.operationId != record->startupOperationId ||
      !ack.admissionEnabled) {
    return fail("backend admission acknowledgement mismatch");
  }
  // The record's admission flag is saved only after a matching acknowledgement.
  record->admissionEnabled = true;
  return saveOwned(*record);
}

}  // namespace zorv::manager
