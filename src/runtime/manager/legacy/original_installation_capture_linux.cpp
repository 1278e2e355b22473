/*
 * Loads original-capture records and takes the exclusive lock that stops two original Runtime
 * update operations from running at once. loadOriginalCapture reads a protected record, checks its
 * scope and times, and ties the reference to the phase. An unfinished phase must have no
 * reference, and a sealed or complete phase must have one that matches the record. lockUpdate
 * chooses the lock path and lockOriginalUpdateFile opens it. The file is reached through a
 * directory handle whose owner and mode are checked, and it is locked without waiting, so a second
 * caller fails at once.
 */
#include "runtime/manager/legacy/original_installation_capture_linux.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/text/paths.hpp"
#include "base/time/time.hpp"
#include "runtime/manager/legacy/legacy_bundle.hpp"
#include "runtime/manager/legacy/original_capture_transaction_linux.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

namespace {

// Beyond matching the identity and the id, the protocol version must be between 1 and 32
// characters and the trusted keys must pass originalTrust.
bool captureScope(const originalCaptureRecord& r, std::string_view captureId, const Config& config) {
  return r.formatVersion == 1 && r.projectId == config.identity.projectId &&
         r.profileId == config.identity.profileId && r.id == captureId &&
         sha256Pattern.matches(r.policySha256) && identifierPattern.matches(r.buildId) &&
         !r.protocolVersion.empty() && r.protocolVersion.size() <= 32 && originalTrust(r.trustedKeys);
}

// The reference must be present, valid, and agree with its record on project, profile, build and
// protocol version.
bool referenceOfRecord(const originalCaptureRecord& r) {
  return r.reference && validate(*r.reference) && r.reference->projectId == r.projectId &&
         r.reference->profileId == r.profileId && r.reference->buildId == r.buildId &&
         r.reference->protocolVersion == r.protocolVersion;
}

}  // namespace

Result<std::optional<originalCaptureRecord>> loadOriginalCapture(std::string_view captureId,
                                                                 const Config& config) {
  constexpr std::string_view kScope = "protected original-capture record scope invalid";
  if (!managerwire::validUUID(captureId)) return fail("exact original-capture request UUID required");
  originalCaptureRecord r;
  const std::string path = originalRecordPath(config, "original-capture-" + std::string(captureId) + ".json");
  // A false result means no record exists, which gives an empty optional; read errors propagate
  // through ZORV_TRY.
  if (!ZORV_TRY(readProtectedOriginalJSON(config, path, kOriginalCaptureRecordLimit, kScope, r))) {
    return std::optional<originalCaptureRecord>();
  }
  if (!captureScope(r, captureId, config)) return fail(std::string(kScope));
  if (!time::parseRfc3339(r.createdAt)) return fail("original-capture creation time invalid");
  if (!time::parseRfc3339(r.updatedAt)) return fail("original-capture update time invalid");
  // Any phase other than these four is refused.
  if (r.phase == "capturing" || r.phase == "abandoned") {
    if (r.reference) return fail("unfinished original capture cannot have a completed reference");
    return std::optional(std::move(r));
  }
  if (r.phase == "sealed" || r.phase == "complete") {
    if (!referenceOfRecord(r)) return fail("original-capture reference differs from protected record");
    return std::optional(std::move(r));
  }
  return fail("original-capture record phase invalid");
}

Result<std::string> originalInstallationCapture::updateLockPath() const {
  if (policy.unmanaged) {
    // The unmanaged updater's lock is used only for this exact compose project and updater tool;
    // every other unmanaged setup is refused rather than guessed.
    if (policy.unmanaged->composeProject != "r4417-0018" ||
        !policy.tools.contains("/usr/local/libexec/r4417-update")) {
      return fail("original unmanaged updater lock protocol is not supported");
    }
    return paths->unmanagedUpdateLock;
  }
  // A managed installation locks a file under its own legacy root.
  return text::join(legacyRoot, "releases/zorv-runtime/update.lock");
}

Result<fs::File> originalInstallationCapture::lockUpdate(bool production) const {
  std::string path = ZORV_TRY(updateLockPath());
  return lockOriginalUpdateFile(path, production, *paths);
}

Status noCapturePathLinks(std::string_view path) {
  // The path must be absolute, already in clean form, and not "/": "/run//x" and "/run/../x" both
  // fail.
  if (!path.starts_with("/") || text::clean(path) != path || path == "/") {
    return fail("exact selected original path required");
  }
  // For "/run/lock/x" this checks "/run/lock", then "/run", then "/" with lstat, so a symlinked
  // ancestor fails. The final component is guarded later by O_NOFOLLOW.
  for (std::string dir = text::dir(path);; dir = text::dir(dir)) {
    Result<fs::FileInfo> info = fs::lstat(dir);
    if (!info || !info->isDir()) return fail("original path ancestry must contain real directories");
    if (dir == "/") return ok();
  }
}

Result<fs::File> lockOriginalUpdateFile(std::string_view path, bool production, const LegacyPaths& paths) {
  ZORV_TRY(noCapturePathLinks(path));
  const std::string dir = text::dir(path);
  // The system's shared lock directory is world-writable by design; its
  // parent is what an administrator protects.
  const bool sharedLockDir = production && path == paths.unmanagedUpdateLock;
  // For the shared lock directory, trust is checked on its parent.
  ZORV_TRY(checkTrustedPath(sharedLockDir ? text::dir(dir) : dir, production));
  // The directory is opened once and the lock file is opened relative to that descriptor, so the
  // directory that was checked is the one used.
  fs::File directory = ZORV_TRY(fs::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  Result<fs::FileInfo> dirInfo = directory.stat();
  if (!dirInfo) return fail("protected original update lock directory required");
  if (production) {
    const bool othersWrite = (dirInfo->perm() & 022) != 0;
    const bool sticky = (dirInfo->perm() & S_ISVTX) != 0;
    // The directory must be owned by root. Group or other write is allowed only on the sticky
    // shared directory: 1777 passes there, while 0777 or any writable non-shared directory fails.
    if (dirInfo->uid != 0 || (othersWrite && !(sharedLockDir && sticky))) {
      return fail("protected original update lock directory required");
    }
  }
  // O_NOFOLLOW refuses a symlinked lock file, O_CREAT makes a missing one with 0600, and
  // O_NONBLOCK keeps the open itself from blocking.
  fs::File opened = ZORV_TRY(fs::openAt(directory.fd(), text::base(path),
                                        O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600));
  fs::File lock(opened.release(), "original-runtime-update-lock");
  Result<fs::FileInfo> info = lock.stat();
  // A lock file with more than one link, group or other write, or an owner other than the
  // effective user is refused.
  if (!info || !info->isRegular() || info->nlink != 1 || (info->perm() & 022) != 0 ||
      info->uid != ::geteuid()) {
    return fail("protected original update lock required");
  }
  if (Status held = fs::lockExclusiveNow(lock); !held) {
    // EWOULDBLOCK means another process already holds the lock; the caller fails at once instead
    // of waiting.
    if (held.error().sysErrno() == EWOULDBLOCK) return fail("another original Runtime operation is active");
    return fail(held.error());
  }
  return lock;
}

}  // namespace zorv::manager
