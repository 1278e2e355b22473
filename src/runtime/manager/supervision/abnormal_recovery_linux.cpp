/*
 * Proves that the backend an abnormal end left recorded is gone, then moves its ownership record
 * out of the data directory into the request's backup directory. inspectAbnormalOwner reads the
 * record, or the retired copy when an interrupted recovery already moved it. It accepts the record
 * only when its digest equals the operator's confirmation, its identity fits the release, no
 * controller handle still owns it and the process is absent on the same boot. retireAbnormalOwner
 * repeats those checks under the same mutex and backs up the bytes before moving or copying them.
 * It then clears the launch handles and leaves a start permit whose closure reruns the absence
 * check.
 */
#include "runtime/manager/supervision/abnormal_recovery_linux.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "base/text/unicode.hpp"
#include "core/managerwire/patterns.hpp"
#include "runtime/manager/durable_unix.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/supervision/abnormal_recovery.hpp"
#include "runtime/manager/supervision/process.hpp"

namespace zorv::manager {
namespace {

constexpr std::size_t kMinimumSecret = 32;
// readlink of /proc/<pid>/exe appends this suffix once the executable is unlinked; removing it
// lets a process whose release file was replaced still match.
constexpr std::string_view kDeleted = " (deleted)";

// The same path that createBackupDirectory gives the request's directory, so a later recovery can
// find an earlier one's retired record.
std::string backupDirectory(const Config& config, std::string_view requestId) {
  return text::join(config.stateRoot, "backups/abnormal-" + std::string(requestId));
}

// A receipt of an interrupted recovery that already retired exactly the
// reviewed record.
bool receiptRetiredRecord(const AbnormalRecoveryReceipt& c, const Release& release,
                          const managerwire::AbnormalRecovery& a) {
  // Every field buildReceipt sets from the confirmation must match, with priorClosureVerified
  // still false; the receipt's phase is not checked.
  return managerwire::validUUID(c.requestId) && c.priorOperationId == a.journalOperationId &&
         c.processRecordSha256 == a.processRecordSha256 && c.releaseName == release.name &&
         c.buildId == a.buildId && c.operatorConfirmedPlantSafe && c.operatorAcknowledgedUnconfirmedClosure &&
         !c.priorClosureVerified;
}

bool retainedIdentityValid(const ProcessRecord& r, const Release& release) {
  const Manifest& m = release.manifest;
  // processId >= 2 excludes 0 and init; an empty projectId is accepted; exitVerified must be
  // false.
  return r.releaseName == release.name && r.buildId == m.buildId && r.processId >= 2 &&
         r.processId <= kLargestProcessId && !r.exitVerified &&
         (r.projectId.empty() || r.projectId == m.projectId) &&
         managerwire::validUUID(r.startupOperationId) && r.secret.size() >= kMinimumSecret && r.port >= 1 &&
         r.port <= 65535;
}

Status requireSameBoot(std::string_view hostBootId) {
  Result<std::string> current = readHostBootId();
  // A failed read counts as a changed boot, so the check fails rather than passes when the boot id
  // cannot be read.
  if (!current || *current != hostBootId) return fail("host boot identity changed");
  return ok();
}

Status requireProcessGone(std::int64_t processId) {
  // Success only means some process now holds this number, not necessarily the recorded one; the
  // descriptor is closed at once.
  long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0U);
  // errno is saved before close can overwrite it.
  int err = errno;
  if (fd >= 0) {
    ::close(static_cast<int>(fd));
    return fail("recorded process still exists; no termination permitted");
  }
  // Only ESRCH proves absence; EPERM or any other error stops the recovery.
  if (err != ESRCH) return fail("process absence cannot be verified");
  return ok();
}

bool decimalName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// One entry of the search for a surviving Runtime of an installed release:
// the executable it runs when it is one, else none.
Result<std::optional<std::string>> retainedRuntimeExecutable(const std::string& dir, std::uint32_t backendUid,
                                                             std::string_view releaseRoot,
                                                             const processEntryOwner& owner) {
  // A not-found owner means the process exited during the scan and is skipped; an owner that is
  // present but empty fails, since the account is unknown.
  Result<std::optional<std::uint32_t>> uid = owner(dir);
  if (!uid) {
    if (uid.error().isNotFound()) return std::optional<std::string>();
    return fail(uid.error());
  }
  if (!*uid) return fail("process owner is not observable");
  if (**uid != backendUid) return std::optional<std::string>();
  Result<std::string> target = fs::readlink(dir + "/exe");
  if (!target) {
    // ESRCH here means the process exited between the owner lookup and readlink.
    if (target.error().isNotFound() || target.error().sysErrno() == ESRCH)
      return std::optional<std::string>();
    return fail("process inventory is not fully observable");
  }
  std::string_view exe = *target;
  if (exe.ends_with(kDeleted)) exe.remove_suffix(kDeleted.size());
  // The trailing slash keeps a sibling such as /rX from matching root /r; for example
  // "/r/1/zorv-runtime (deleted)" becomes "/r/1/zorv-runtime" and matches.
  std::string prefix = std::string(releaseRoot) + "/";
  if (exe.starts_with(prefix) && text::base(exe) == "zorv-runtime") return std::optional<std::string>(exe);
  return std::optional<std::string>();
}

}  // namespace

Result<std::string> readHostBootId() {
  // The read is bounded to 256 bytes and trimmed so a trailing newline does not break the
  // comparison with the confirmed id.
  fs::File f = ZORV_TRY(fs::open("/proc/sys/kernel/random/boot_id", O_RDONLY));
  std::string text = ZORV_TRY(f.readAtMost(256));
  return std::string(text::trimSpace(text));
}

std::string processRecordDigest(std::string_view bytes) { return encoding::hexEncode(crypto::sha256(bytes)); }

Result<std::optional<std::uint32_t>> statEntryOwner(const std::string& entry) {
  fs::FileInfo info = ZORV_TRY(fs::stat(entry));
  return std::optional<std::uint32_t>(info.uid);
}

// Stops at the first match. Unlike listRetainedRuntimes it does not skip entry 1. Any entry that
// cannot be inspected, other than a vanished one, fails the whole scan.
Status requireNoRetainedRuntime(const Context& ctx, std::string_view procRoot, std::uint32_t backendUid,
                                std::string_view releaseRoot, const processEntryOwner& owner) {
  fs::File proc = ZORV_TRY(fs::open(procRoot, O_RDONLY | O_DIRECTORY));
  std::vector<std::string> names = ZORV_TRY(fs::readDirNames(proc));
  for (const std::string& name : names) {
    if (!decimalName(name)) continue;
    // Cancellation is checked per entry so a long process table can be interrupted.
    ZORV_TRY(ctx.err());
    std::optional<std::string> exe =
        ZORV_TRY(retainedRuntimeExecutable(text::join(procRoot, name), backendUid, releaseRoot, owner));
    if (exe) return fail("another retained Runtime process exists");
  }
  return ok();
}

Result<std::vector<retainedRuntime>> listRetainedRuntimes(const Context& ctx, std::string_view procRoot,
                                                          std::uint32_t backendUid,
                                                          std::string_view releaseRoot,
                                                          const processEntryOwner& owner) {
  fs::File proc = ZORV_TRY(fs::open(procRoot, O_RDONLY | O_DIRECTORY));
  std::vector<std::string> names = ZORV_TRY(fs::readDirNames(proc));
  std::vector<retainedRuntime> found;
  for (const std::string& name : names) {
    // The init process is never a backend, which is always a Manager's
    // child; a container's init may even hide its executable from root.
    if (!decimalName(name) || name == "1") continue;
    ZORV_TRY(ctx.err());
    std::optional<std::string> exe =
        ZORV_TRY(retainedRuntimeExecutable(text::join(procRoot, name), backendUid, releaseRoot, owner));
    std::int64_t pid = 0;
    // A name too large for int64 fails from_chars and is skipped.
    if (!exe || std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
    found.push_back({.pid = pid, .exe = std::move(*exe)});
  }
  return found;
}

Status writeAbnormalBackup(std::string_view path, std::string_view bytes) {
  // O_EXCL never overwrites an existing backup and O_NOFOLLOW refuses a symlink at the final
  // component.
  fs::File f = ZORV_TRY(fs::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  Status st = f.write(bytes);
  if (st) st = f.sync();
  if (st) st = syncDirectory(text::dir(path));
  // Close always runs; an earlier write or sync error is returned in preference to a close error.
  Status closed = f.close();
  if (!st) return st;
  return closed;
}

Status ProcessServices::requireAbsentAbnormalProcess(const Context& ctx, std::int64_t processId,
                                                     std::string_view hostBootId) {
  ZORV_TRY(ctx.err());
  ZORV_TRY(requireSameBoot(hostBootId));
  ZORV_TRY(requireProcessGone(processId));
  // The process table scan runs only in production.
  if (config_.production()) {
    ZORV_TRY(requireNoRetainedRuntime(ctx, "/proc", options_.UID, config_.releaseRoot, statEntryOwner));
  }
  // Cancellation is checked again because the scan can take a while.
  return ctx.err();
}

bool ProcessServices::abnormalHandlesExitedLocked(const ProcessRecord& record) {
  // No handles at all means this controller owns nothing; a partial set is treated as still owning
  // a process.
  if (!command_ && !live_ && !exit_) return true;
  if (!command_ || !live_ || !exit_) return false;
  if (command_->pid() != record.processId || *live_ != record) return false;
  // The exit watcher must have finished before the handle counts as exited.
  if (!exit_->done.load()) return false;
  return live_->processId == command_->pid();
}

Result<abnormalOwner> ProcessServices::inspectAbnormalOwner(const Context& ctx, const Release& release,
                                                            const managerwire::AbnormalRecovery& confirmation,
                                                            const AbnormalRecoveryReceipt* receipt) {
  // Takes mu; retireAbnormalOwner holds mu itself and calls the Locked form.
  std::lock_guard lock(mu);
  return inspectAbnormalOwnerLocked(ctx, release, confirmation, receipt);
}

Result<abnormalOwner> ProcessServices::inspectAbnormalOwnerLocked(
    const Context& ctx, const Release& release, const managerwire::AbnormalRecovery& confirmation,
    const AbnormalRecoveryReceipt* receipt) {
  abnormalOwner owner{.ProcessID = 0, .source = recordPath(config_), .retired = false};
  // The retired copy is tried only when the data record is absent and the receipt shows this exact
  // record was already retired.
  Result<std::string> bytes = readBoundedFile(owner.source, kRecordLimit);
  if (!bytes && bytes.error().isNotFound() && receipt != nullptr &&
      receiptRetiredRecord(*receipt, release, confirmation)) {
    owner.source = text::join(backupDirectory(config_, receipt->requestId), "retired-backend-process.json");
    owner.retired = true;
    bytes = readBoundedFile(owner.source, kRecordLimit);
  }
  if (!bytes) return fail(bytes.error());
  // The digest is checked on the raw bytes before parsing, so only the bytes the operator reviewed
  // are accepted.
  if (processRecordDigest(*bytes) != confirmation.processRecordSha256) {
    return fail("backend record differs from reviewed identity");
  }
  ProcessRecord record;
  ZORV_TRY(strictJSON(*bytes, record));
  if (!retainedIdentityValid(record, release)) return fail("retained backend identity is invalid");
  if (!abnormalHandlesExitedLocked(record)) {
    return fail("current controller still owns an unconfirmed process handle");
  }
  ZORV_TRY(requireAbsentAbnormalProcess(ctx, record.processId, confirmation.hostBootId));
  owner.ProcessID = record.processId;
  return owner;
}

Status ProcessServices::retireAbnormalOwner(const Context& ctx, const Release& release,
                                            const managerwire::AbnormalRecovery& confirmation,
                                            const abnormalOwner& owner, std::string_view backupDir) {
  std::lock_guard lock(mu);
  // Passing no receipt disables the retired-copy fallback, so for a retired owner this recheck
  // fails; that is why the comparison applies only when owner.retired is false.
  Result<abnormalOwner> again = inspectAbnormalOwnerLocked(ctx, release, confirmation, nullptr);
  if (!owner.retired &&
      (!again || again->ProcessID != owner.ProcessID || again->source != owner.source || again->retired)) {
    return fail("backend owner changed before retirement");
  }
  // Needed for the retired case, which the recheck above did not cover.
  ZORV_TRY(requireAbsentAbnormalProcess(ctx, owner.ProcessID, confirmation.hostBootId));
  std::string bytes = ZORV_TRY(readBoundedFile(owner.source, kRecordLimit));
  if (processRecordDigest(bytes) != confirmation.processRecordSha256) {
    return fail("backend record changed before retirement");
  }
  ProcessRecord record;
  if (!strictJSON(bytes, record) || record.processId != owner.ProcessID ||
      !abnormalHandlesExitedLocked(record)) {
    return fail("backend handles changed before retirement");
  }
  std::string retiredPath = text::join(backupDir, "retired-backend-process.json");
  // The untouched bytes are kept first, so a failure after this point still leaves a copy in the
  // request's directory.
  ZORV_TRY(writeAbnormalBackup(text::join(backupDir, "backend-process.json"), bytes));
  std::string dataRecord = recordPath(config_);
  if (owner.retired) {
    Result<fs::FileInfo> present = fs::lstat(dataRecord);
    // In the retired case the data directory must still hold no record; a new one means another
    // backend was recorded.
    if (present || !present.error().isNotFound()) return fail("another backend record appeared");
    // The earlier retired copy sits in the previous request's directory, so this directory gets
    // its own copy.
    ZORV_TRY(writeAbnormalBackup(retiredPath, bytes));
  } else {
    if (owner.source != dataRecord) return fail("unexpected backend record source");
    ZORV_TRY(fs::rename(owner.source, retiredPath));
    // Both directories are synced so that the move out of the data directory and into the backup
    // directory are durable.
    ZORV_TRY(syncDirectory(text::dir(dataRecord)));
    ZORV_TRY(syncDirectory(backupDir));
  }
  dropLaunchedLocked();
  admissionAttempted_ = false;
  std::int64_t pid = owner.ProcessID;
  std::string bootId = confirmation.hostBootId;
  // The permit captures the pid and boot id by value, so a later start can repeat the absence
  // check without the owner.
  abnormalStart_ = abnormalStartPermit{.releaseName = release.name,
                                       .manifestSHA256 = release.manifestSha256,
                                       .revalidate = [this, pid, bootId](const Context& c) {
                                         return requireAbsentAbnormalProcess(c, pid, bootId);
                                       }};
  return ok();
}

}  // namespace zorv::manager
