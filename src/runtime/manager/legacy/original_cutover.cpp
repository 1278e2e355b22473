/*
 * Gates a converted device's cutover on the original installation being recoverable.
 * enrolledOriginalCutoverSource reads the owner, database source and capture policies, each of
 * which must name the digest of the ones before it, and returns the owner's build id with the
 * three digests. checkInitialOriginalRecoveryLocked loads the prepared cutover, rebuilds that
 * source and a reading transaction, and hands them to checkCutoverRecovery. That checks the
 * preparation against the source and candidate release, then the completed capture, the confirmed
 * copy journal, the retained archive's proof and, through recoveryStatus, the recovery-key
 * confirmation. Nothing is written; each call reads the records again.
 */
#include "runtime/manager/legacy/original_cutover.hpp"

#include <openssl/crypto.h>

#include "base/crypto/random.hpp"
#include "base/encoding/encoding.hpp"
#include "base/time/time.hpp"
#include "core/originalcopy/copy.hpp"
#include "core/originalcopy/key.hpp"
#include "runtime/manager/legacy/legacy.hpp"
#include "runtime/manager/legacy/migration_source.hpp"
#include "runtime/manager/legacy/original_capture_transaction_linux.hpp"
#include "runtime/manager/legacy/original_copy_linux.hpp"
#include "runtime/manager/legacy/original_installation_capture_linux.hpp"
#include "runtime/manager/legacy/original_key_linux.hpp"
#include "runtime/manager/legacy/original_source_enrollment.hpp"
#include "runtime/manager/legacy/retained_copy_proof.hpp"
#include "runtime/manager/releases/manifest.hpp"
#include "runtime/manager/releases/release.hpp"
#include "runtime/manager/state/initial_owner.hpp"

namespace zorv::manager {

namespace {

// Byte limits for the three enrolled policy files, passed to readOriginalSourcePolicy.
constexpr std::size_t kOwnerPolicyLimit = 65536;
constexpr std::size_t kSourcePolicyLimit = 16384;
constexpr std::size_t kCapturePolicyLimit = 65536;

// The recovery secret's bytes for one verification, cleared when it ends.
class SecretCopy {
 public:
  // Owns its copy of the secret and wipes it in the destructor; copying is deleted so only one
  // holder ever wipes these bytes.
  explicit SecretCopy(std::string_view secret) : bytes_(secret) {}
  ~SecretCopy() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  }
  SecretCopy(const SecretCopy&) = delete;
  SecretCopy& operator=(const SecretCopy&) = delete;
  [[nodiscard]] std::string_view view() const { return bytes_; }

 private:
  std::string bytes_;
};

bool enrolled(const Config& config, std::string_view projectId, std::string_view profileId) {
  return projectId == config.identity.projectId && profileId == config.identity.profileId;
}

// The preparation selects a candidate only if every check holds: both identities are enrolled, its
// source equals the recomputed source, so the same policy digests, and the release name, manifest
// digest and build ids all agree.
bool selects(const originalCutoverRecord& p, const originalCutoverSource& source, const Release& candidate,
             const Config& config) {
  const Manifest& m = candidate.manifest;
  return enrolled(config, p.projectId, p.profileId) && p.source == source && p.source.validate() &&
         p.selection.releaseName == candidate.name && p.buildId == m.buildId &&
         p.manifestSha256 == candidate.manifestSha256 && enrolled(config, m.projectId, m.profileId) &&
         p.reference.buildId == source.buildId;
}

// The capture must be complete, taken under the same capture policy digest that the source
// carries, and hold the same bundle reference as the preparation.
bool sameCapture(const std::optional<originalCaptureRecord>& capture, const originalCutoverRecord& p,
                 const originalCutoverSource& source) {
  return capture && capture->phase == "complete" && capture->policySha256 == source.capturePolicySha256 &&
         capture->reference == p.reference;
}

std::string retainedCopyPath(const Config& config, std::string_view captureId) {
  return config.stateRoot + "/backups/original-" + std::string(captureId) + "/archive.zorvoriginal";
}

}  // namespace

Result<originalCutoverSource> enrolledOriginalCutoverSource(const Config& config, const LegacyPaths& paths) {
  const std::string ownerBytes =
      ZORV_TRY(readOriginalSourcePolicy(paths.legacyPolicy, kOwnerPolicyLimit, config, paths));
  LegacyPolicy owner;
  if (!json::decodeStrict(ownerBytes, owner) || !owner.validate(config)) {
    return fail("protected original owner enrollment required");
  }
  // The digest of the re-encoded owner record, which the other two policies must name as
  // legacyPolicySha256.
  const std::string d1 = originalPolicyDigest(owner);

  const std::string sourceBytes =
      ZORV_TRY(readOriginalSourcePolicy(paths.migrationPolicy, kSourcePolicyLimit, config, paths));
  InitialMigrationPolicy source;
  if (!json::decodeStrict(sourceBytes, source) || source.formatVersion != 1 ||
      !enrolled(config, source.projectId, source.profileId) || source.legacyPolicySha256 != d1) {
    return fail("protected original database enrollment differs");
  }
  // Over the bytes as served: a separately kept migration.json counts as
  // stored, not as re-encoded.
  const std::string d2 = manifestDigest(sourceBytes);

  const std::string captureBytes =
      ZORV_TRY(readOriginalSourcePolicy(paths.capturePolicy, kCapturePolicyLimit, config, paths));
  originalInstallationPolicy capture;
  // pinned holds when the capture pins `role` to exactly `want`; owned holds when the owner policy
  // has `role` and the capture pins it identically.
  auto pinned = [&](const std::string& role, const LegacyPin& want) {
    auto it = capture.containers.find(role);
    return it != capture.containers.end() && it->second == want;
  };
  auto owned = [&](const std::string& role) {
    auto it = owner.containers.find(role);
    return it != owner.containers.end() && pinned(role, it->second);
  };
  // The chain: the capture must name both earlier digests and agree with the owner on the api and
  // gateway containers and with the database source on the mysql container, so a change to any one
  // policy breaks it.
  if (!json::decodeStrict(captureBytes, capture) || capture.formatVersion != 1 ||
      !enrolled(config, capture.projectId, capture.profileId) || capture.legacyPolicySha256 != d1 ||
      capture.sourcePolicySha256 != d2 || !owned("api") || !owned("gateway") ||
      !pinned("mysql", source.mysqlContainer)) {
    return fail("protected original capture/database/owner policies differ");
  }
  // The capture's digest is taken over its re-encoding, while d2 covers the stored bytes.
  return originalCutoverSource{owner.buildId, d1, d2, originalPolicyDigest(capture)};
}

Result<OriginalCaptureStatus> recoveryStatus(const originalCaptureTransaction& tx,
                                             const originalCaptureRecord& capture, bool verifiedOnRequest) {
  OriginalCaptureStatus s;
  s.identity = {capture.projectId, capture.profileId};
  s.requestId = capture.id;
  s.phase = capture.phase;
  s.reference = capture.reference;
  // A capture still "capturing" or "sealed" needs recovery; "complete" and any other phase do not.
  s.needsRecovery = capture.phase == "capturing" || capture.phase == "sealed";
  s.encryptedCopyVerifiedOnRequest = verifiedOnRequest;

  std::optional<originalCopyJournal> journal = ZORV_TRY(loadOriginalCopy(capture, tx.config()));
  s.savedCopyConfirmed = journal && journal->copy;
  // From here the status may return early with only the fields filled so far: no journal or no key
  // record leaves the key fields unset.
  if (!journal) return s;
  std::optional<originalKeyRecord> key = ZORV_TRY(loadVerifiedOriginalKey(tx.config(), journal->transfer));
  if (!key) return s;
  // A key confirmation whose journal has no saved-copy receipt is an error, not a partial status.
  if (!s.savedCopyConfirmed) return fail("recovery-key confirmation requires a saved original-copy receipt");
  s.recoveryKeyVerificationExpiresAt = key->challenge.expiresAt;
  // The loader proved the confirmation time and the receipt are there.
  const time::Instant confirmedAt = time::parseRfc3339(key->confirmedAt).value_or(time::Instant{});
  Status verified = [&] {
    // The lambda scopes the secret's copy, so it is wiped as soon as the verification returns.
    SecretCopy secret(tx.passphrase());
    return originalcopy::VerifyRecoveryKey(secret.view(), confirmedAt, journal->transfer, *key->receipt);
  }();
  if (!verified) return fail("protected recovery-key confirmation authentication failed");
  // An expired challenge does not fail; the status is still returned, with recoverySecretEscrowed
  // false.
  s.recoverySecretEscrowed = key->challenge.ValidAt(tx.keyNow()).has_value();
  return s;
}

Result<OriginalCaptureStatus> checkCutoverRecovery(const originalCaptureTransaction& tx, const Context& ctx,
                                                   const originalCutoverRecord& preparation, bool fresh,
                                                   const originalCutoverSource& source,
                                                   const Release& candidate) {
  ZORV_TRY(ctx.err());
  const Config& config = tx.config();
  if (!selects(preparation, source, candidate, config)) {
    return fail("original recovery differs from the selected source/operation/signed release");
  }
  // Any error from the loaders is replaced by this step's own sentence.
  auto capture = loadOriginalCapture(preparation.captureId, config);
  if (!capture || !sameCapture(*capture, preparation, source)) {
    return fail("exact completed original capture required before cutover");
  }
  auto journal = loadOriginalCopy(**capture, config);
  // Fails when the load errs, the journal is absent, or no saved copy is confirmed.
  if (!journal || !*journal || !(*journal)->copy) {
    return fail("confirmed saved original copy required before cutover");
  }
  auto retained =
      verifyRetainedCopy(ctx, retainedCopyPath(config, preparation.captureId), (*journal)->transfer);
  // The retained archive's proof must equal the proof recorded in the receipt; the comparison is
  // constant-time.
  if (!retained || !crypto::constantTimeEqual(encoding::bytesOf(retained->proof),
                                              encoding::bytesOf((*journal)->copy->proof))) {
    return fail("retained original bytes or saved-copy proof changed");
  }
  auto status = recoveryStatus(tx, **capture, false);
  // Every call needs a confirmed copy and a key record with an expiry; only `fresh` also needs the
  // challenge to be valid now.
  if (!status || !status->savedCopyConfirmed || status->recoveryKeyVerificationExpiresAt.empty() ||
      (fresh && !status->recoverySecretEscrowed)) {
    return fail("fresh separately saved original recovery-key proof required before cutover");
  }
  ZORV_TRY(ctx.err());
  return std::move(*status);
}

Status checkInitialOriginalRecoveryLocked(const Context& ctx, std::string_view requestId, bool fresh,
                                          const Config& config, const Release& candidate,
                                          const InitialOwnerHost& host) {
  // Outside production nothing is read and the gate passes.
  if (!config.production()) return ok();
  std::optional<originalCutoverRecord> preparation = ZORV_TRY(loadOriginalCutover(requestId, config));
  if (!preparation) {
    return fail("prepare the complete saved original and recovery key for this cutover operation first");
  }
  originalCutoverSource source = ZORV_TRY(enrolledOriginalCutoverSource(config, *host.paths));
  originalCaptureTransaction tx = ZORV_TRY(enrolledOriginalTransaction(config, *host.paths, *host.clock));
  ZORV_TRY(checkCutoverRecovery(tx, ctx, *preparation, fresh, source, candidate));
  return ok();
}

}  // namespace zorv::manager
