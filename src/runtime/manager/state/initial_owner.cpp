/*
 * Keeps a one-time receipt at <stateRoot>/data/initial-owner.json that shows a fresh
 * installation's first ownership. provisionInitialOwner writes an unclaimed receipt while holding
 * the activation and state-operation locks. claimInitialOwner adds a claim before the first start,
 * and refuseInitialOwnerStart moves that claim into lastRefusal. initialProductionExitEvidence
 * builds stop evidence from the receipt, or from the legacy controller when there is no receipt.
 * readInitialOwner checks each receipt against the current enrollment. Each write and the evidence
 * path first pass initialOwnerUnused, which needs an unclaimed receipt, no admission history, no
 * process record and no conversion state.
 */
#include "runtime/manager/state/initial_owner.hpp"

#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "base/time/time.hpp"
#include "core/lockfile/lockfile.hpp"
#include "core/managerwire/patterns.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/legacy/legacy.hpp"
#include "runtime/manager/legacy/legacy_paths.hpp"
#include "runtime/manager/legacy/legacy_unmanaged.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/software/native_compatibility_status.hpp"
#include "runtime/manager/state/migration_gate.hpp"
#include "runtime/manager/state/state_unix.hpp"
#include "runtime/manager/supervision/admission.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {
namespace {

// Byte cap used both when reading the receipt and when writing it atomically.
constexpr std::size_t kReceiptLimit = 16384;
// The tests match these messages word for word. kUsed is what initialOwnerUnused returns when the
// receipt is missing or already claimed.
constexpr const char* kDiffers = "initial owner receipt differs from protected enrollment";
constexpr const char* kUsed =
    "initial ownership already used or not provisioned; missing process metadata requires recovery";

std::string receiptPath(const Config& config) {
  return text::join(config.stateRoot, "data/initial-owner.json");
}

// Runs on both claim and lastRefusal when a receipt is read, so a receipt with a malformed claim
// in either slot is rejected as a whole.
Status checkClaim(const initialOwnerClaim& c) {
  if (!identifierPattern.matches(c.releaseName) || !identifierPattern.matches(c.buildId) ||
      !sha256Pattern.matches(c.manifestSha256) || !managerwire::validUUID(c.operationId)) {
    return fail("initial owner startup claim invalid");
  }
  if (!time::parseRfc3339(c.claimedAt)) return fail("initial owner startup timestamp invalid");
  return ok();
}

// Tested without following a link: only a name that does not exist passes.
bool absent(const std::string& path) {
  // lstat does not follow links, so a dangling symlink counts as present. Any error other than
  // not-found (for example a permission error) also makes the path not absent, so a path that
  // cannot be checked refuses.
  auto info = fs::lstat(path);
  return !info && info.error().isNotFound();
}

// Only the exact name "initial-migration.json" matches among the migration files, so
// "initial-migration-copy-1.json" is not treated as conversion state.
bool conversionName(std::string_view name) {
  return name == "initial-migration.json" || name.starts_with("legacy-") || name.starts_with("original-") ||
         name.starts_with("initial-candidate-");
}

// claimedAt is taken from the host clock on every call. A claim rebuilt later therefore differs in
// time, which is why sameStart is used for comparison instead of operator==.
initialOwnerClaim claimOf(std::string_view operationId, const Release& release,
                          const InitialOwnerHost& host) {
  return {.releaseName = release.name,
          .manifestSha256 = release.manifestSha256,
          .buildId = release.manifest.buildId,
          .operationId = std::string(operationId),
          .claimedAt = time::formatRfc3339(host.clock->now().toUtc())};
}

// Compares all four identity fields and leaves out claimedAt, because claimOf restamps it.
bool sameStart(const initialOwnerClaim& a, const initialOwnerClaim& b) {
  return a.releaseName == b.releaseName && a.manifestSha256 == b.manifestSha256 && a.buildId == b.buildId &&
         a.operationId == b.operationId;
}

// Written with owner-only 0600 mode through atomicJSON; the crash test relies on it leaving either
// the old file or the new one whole.
Status writeReceipt(const initialOwnerReceipt& r, const Config& config) {
  return atomicJSON(receiptPath(config), r, 0600, kReceiptLimit);
}

// Every operation field must still hold its initial value. A snapshot, an operation id or any
// start or enable attempt means the installation has been used.
bool neverStarted(const Journal& j) {
  return j.phase == "inactive" && j.operationId.empty() && j.operation.empty() && !j.current && !j.previous &&
         !j.candidate && !j.snapshot && !j.stateMayHaveChanged && !j.startAttempted && !j.enableAttempted;
}

}  // namespace

const InitialOwnerHost& productionInitialOwnerHost() {
  const LegacyPaths& paths = productionLegacyPaths();
  // The static is built once, on the first call, and then shared. Its policy paths and table point
  // into the production legacy paths.
  static const InitialOwnerHost host{.clock = &time::systemClock(),
                                     .conversionPolicies = {paths.legacyPolicy, paths.originalSource,
                                                            paths.capturePolicy, paths.runtimeConfig},
                                     .paths = &paths};
  return host;
}

// The hash covers the whole compact encoding, so changing any enrollment field changes the digest.
// For example, backupDays 30 becoming 31 makes a stored receipt fail with kDiffers.
std::string initialOwnerConfigSHA(const Config& config) {
  return encoding::hexEncode(crypto::sha256(json::encode(config)));
}

Result<std::optional<initialOwnerReceipt>> readInitialOwner(const Config& config) {
  // The data directory is checked before the read, so a missing data directory is an error rather
  // than an empty result.
  ZORV_TRY(checkTrustedPath(text::join(config.stateRoot, "data"), config.production()));
  const std::string path = receiptPath(config);
  Result<std::string> data = readPrivateManagerReceipt(path, kReceiptLimit);
  if (!data) {
    // Only not-found on the file gives the empty optional; every other read error is returned as
    // is.
    if (data.error().isNotFound()) return std::optional<initialOwnerReceipt>();
    return fail(data.error());
  }
  // The file itself is checked for trust after it has been read.
  ZORV_TRY(checkTrustedPath(path, config.production()));
  initialOwnerReceipt r;
  // strictJSON rejects unknown and duplicate keys (both covered by the tests). A wrong version,
  // project or profile is reported with the same kDiffers message.
  if (!strictJSON(*data, r) || r.formatVersion != 1 || r.projectId != config.identity.projectId ||
      r.profileId != config.identity.profileId) {
    return fail(kDiffers);
  }
  // The stored digest is accepted if it matches the current enrollment or if the native
  // compatibility rule accepts it for this config.
  if (r.configSha256 != initialOwnerConfigSHA(config) &&
      !nativeCompatibilityInitialOwnerConfig(r.configSha256, config)) {
    return fail(kDiffers);
  }
  if (!time::parseRfc3339(r.createdAt)) return fail("initial owner receipt timestamp invalid");
  if (r.claim) ZORV_TRY(checkClaim(*r.claim));
  if (r.lastRefusal) ZORV_TRY(checkClaim(*r.lastRefusal));
  return std::optional<initialOwnerReceipt>(std::move(r));
}

Status initialOwnerNoConversion(const Config& config, const InitialOwnerHost& host) {
  // O_NOFOLLOW stops a symlink at the data path from redirecting the scan to another directory.
  fs::File dir =
      ZORV_TRY(fs::open(text::join(config.stateRoot, "data"), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  for (const std::string& name : ZORV_TRY(fs::readDirNames(dir))) {
    if (conversionName(name))
      return fail("retained conversion state cannot use fresh installation ownership");
  }
  std::vector<std::string> policies = {text::join(config.stateRoot, "config/original-source.json"),
                                       text::join(config.stateRoot, "config/legacy.json"),
                                       text::join(config.stateRoot, "config/migration.json")};
  // Host-level policies outside the state root count only on a production Linux enrollment;
  // development and other platforms skip them.
  if (config.production() && config.platform.starts_with("linux-")) {
    policies.insert(policies.end(), host.conversionPolicies.begin(), host.conversionPolicies.end());
  }
  for (const std::string& p : policies) {
    if (!absent(p))
      return fail("fresh installation conflicts with existing or unverifiable conversion policy");
  }
  return ok();
}

Status initialOwnerUnused(const std::optional<initialOwnerReceipt>& receipt, const Config& config,
                          const InitialOwnerHost& host) {
  // An empty optional means the installation was never provisioned; a present claim means the
  // first start was already taken. Both give kUsed.
  if (!receipt || receipt->claim) return fail(kUsed);
  // An error from reading the admission history is returned unchanged. Only a history that is
  // found refuses with the replace message.
  if (ZORV_TRY(readGoAdmission(config))) {
    return fail("initial ownership cannot replace existing backend admission history");
  }
  if (!absent(recordPath(config))) {
    return fail("initial ownership cannot replace existing or unverifiable process metadata");
  }
  return initialOwnerNoConversion(config, host);
}

Status provisionInitialOwner(const Config& config, const InitialOwnerHost& host) {
  // The activation journal and its lock are the Manager's own; nothing of
  // the Manager beyond the enrollment is needed to reach them.
  Manager manager;
  manager.config = config;
  // Failing to get the activation lock returns at once. The Unlock guard then releases it on every
  // later return path.
  ReleaseFunc activation = ZORV_TRY(manager.locked());
  struct Unlock {
    ReleaseFunc& release;
    ~Unlock() { release(); }
  } unlockActivation{activation};
  // Declared after the activation lock, so released before it.
  auto operation = lockfile::CreateLockFile(text::join(config.stateRoot, "data/state-operation.lock"));
  // A lock that is held by someone else (EWOULDBLOCK or EAGAIN) gets its own message; other errors
  // pass through.
  if (!operation) {
    int err = operation.error().sysErrno();
    if (err == EWOULDBLOCK || err == EAGAIN) {
      return fail("state operation in progress during initial owner provisioning");
    }
    return fail(operation.error());
  }

  // A valid existing receipt is kept byte for byte, even if the clock has moved on. An invalid one
  // makes provisioning fail without rewriting it.
  if (ZORV_TRY(readInitialOwner(config))) return ok();
  JournalResult journal = manager.readJournal();
  ZORV_TRY(journal.status);
  if (!neverStarted(journal.journal))
    return fail("new initial ownership requires a never-started inactive installation");
  if (!absent(text::join(config.releaseRoot, "current.json"))) {
    return fail("initial ownership cannot replace an existing or unverifiable project pointer");
  }
  // The new receipt has no claim and no refusal, so the fields left empty are omitted from the
  // written JSON.
  initialOwnerReceipt r{.formatVersion = 1,
                        .projectId = config.identity.projectId,
                        .profileId = config.identity.profileId,
                        .configSha256 = initialOwnerConfigSHA(config),
                        .createdAt = time::formatRfc3339(host.clock->now().toUtc()),
                        .claim = std::nullopt,
                        .lastRefusal = std::nullopt};
  // The candidate receipt itself is passed in, so the check covers only admission history, the
  // process record and conversion state.
  ZORV_TRY(initialOwnerUnused(r, config, host));
  return writeReceipt(r, config);
}

Status claimInitialOwner(std::string_view operationId, const Config& config, const Release& release,
                         const InitialOwnerHost& host) {
  std::optional<initialOwnerReceipt> r = ZORV_TRY(readInitialOwner(config));
  // This runs before the release is validated. A claimed receipt gives kUsed whatever the release
  // is, and after this call r is known to hold a value.
  ZORV_TRY(initialOwnerUnused(r, config, host));
  if (!identifierPattern.matches(release.name) || !identifierPattern.matches(release.manifest.buildId) ||
      !sha256Pattern.matches(release.manifestSha256) || !managerwire::validUUID(operationId)) {
    return fail("exact signed release and startup operation required for initial ownership");
  }
  r->claim = claimOf(operationId, release, host);
  return writeReceipt(*r, config);
}

Status refuseInitialOwnerStart(std::string_view operationId, const Config& config, const Release& release,
                               const InitialOwnerHost& host) {
  std::optional<initialOwnerReceipt> r = ZORV_TRY(readInitialOwner(config));
  if (!r || !r->claim || !sameStart(*r->claim, claimOf(operationId, release, host))) {
    return fail("initial owner refusal differs from exact startup claim");
  }
  // The claim moves into lastRefusal, replacing any earlier refusal, and claim becomes empty so
  // that a later start can claim again.
  r->lastRefusal = std::exchange(r->claim, std::nullopt);
  // Checked on the modified, now unclaimed receipt, so a refusal is written only while nothing
  // else has taken ownership.
  ZORV_TRY(initialOwnerUnused(r, config, host));
  return writeReceipt(*r, config);
}

Result<InitialExitEvidence> initialProductionExitEvidence(const Context& ctx, const Config& config,
                                                          const SQLiteStateOptions& options,
                                                          const InitialOwnerHost& host) {
  std::optional<initialOwnerReceipt> receipt = ZORV_TRY(readInitialOwner(config));
  if (!receipt) {
    // A converted device: the old installation's verified exit is the proof.
    std::shared_ptr<LegacyController> legacy = ZORV_TRY(
        LoadLegacyController(config, LegacyLoadOptions{.paths = host.paths, .docker = host.legacyDocker}));
    StopEvidence evidence = ZORV_TRY(initialMigrationExitEvidence(ctx, legacy.get(), config, options, host));
    return InitialExitEvidence{.evidence = evidence, .claimInitialOwner = false};
  }
  // A claimed receipt fails here with kUsed, because a claimed device is expected to have a
  // process record instead.
  ZORV_TRY(initialOwnerUnused(receipt, config, host));
  // Opening the owner lock proves no Runtime holds it. The lock is closed again at once, so the
  // evidence keeps nothing locked.
  auto lock = openStateOwnerLock(options, config);
  if (!lock) return fail(Error::withCause(std::string(kRuntimeNotStopped), lock.error()));
  ZORV_TRY(lock->close());
  // No release is named because nothing has run yet; every stop condition holds trivially on a
  // fresh installation.
  return InitialExitEvidence{.evidence = {.release = "",
                                          .commandsReleased = true,
                                          .sessionsClosed = true,
                                          .externalOwnersExited = true,
                                          .backendStopped = true},
                             .claimInitialOwner = true};
}

}  // namespace zorv::manager
