#include "runtime/manager/state/state_unix.hpp"

#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "base/fs/beneath.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fault.hpp"
#include "base/fs/tree.hpp"
#include "base/text/paths.hpp"
#include "core/lockfile/lockfile.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/supervision/backend_account_unix.hpp"

namespace zorv::manager {

namespace {

constexpr std::string_view kOwnerLockName = "runtime-owner.lock";

std::function<void(const std::string&)>& walkHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// Closing the lock file drops the lock; so does dropping the function.
std::function<void()> releaser(fs::File lock) {
  auto held = std::make_shared<fs::File>(std::move(lock));
  return [held] { (void)held->close(); };
}

bool ownAccount(const SQLiteStateOptions& options) { return options.UID != 0 || options.GID != 0; }

Error linkInTree() { return Error::msg("link in state ownership tree"); }

// O_DIRECTORY with O_NOFOLLOW refuses a link as "not a directory": the
// second look only words the refusal, the open already made it.
Error openFailed(const Error& e, const Result<fs::FileInfo>& now) {
  if ((e.sysErrno() == ELOOP || e.sysErrno() == ENOTDIR) && now && now->isSymlink()) return linkInTree();
  return e;
}

Error chownFailed(const Error& e, std::string_view path) { return Error::sys(e.sysErrno(), "chown", path); }

// Gives the directory held by `dir` and everything beneath it to owner.
// Each entry is opened once beneath its parent's handle without following a
// link, and that handle is what is looked at and changed: an entry swapped
// for a link or a hard link after the listing fails the walk instead of
// handing over what it leads to. A file with a second link may be one that
// lives outside the tree (the backend account can link any file it can
// write, and any file at all where protected hard links are off).
Status giveTree(const fs::Root& dir, const std::string& path, const std::string& rel, fs::Owner owner);

// Gives the entry held by `handle` (opened beneath its parent without
// following a link) to owner, a directory with all it holds.
Status giveEntry(const fs::File& handle, const std::string& entry, const std::string& entryRel,
                 fs::Owner owner) {
  fs::FileInfo info = ZORV_TRY(handle.stat());
  if (info.isSymlink()) return fail(linkInTree());
  if (info.isDir()) {
    fs::File sub = ZORV_TRY(fs::openAt(handle.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    fs::Root subRoot = ZORV_TRY(fs::Root::fromDirectory(fs::File(sub.release(), entry)));
    return giveTree(subRoot, entry, entryRel, owner);
  }
  if (info.nlink != 1) return fail("Runtime state entry has more than one link: " + entryRel);
  if (Status st = fs::changeOwner(handle, owner); !st) return fail(chownFailed(st.error(), entry));
  return ok();
}

Status giveTree(const fs::Root& dir, const std::string& path, const std::string& rel, fs::Owner owner) {
  if (Status st = fs::changeOwner(dir.dir(), owner); !st) return fail(chownFailed(st.error(), path));
  std::vector<std::string> names = ZORV_TRY(fs::readDirNames(dir.dir()));
  for (const std::string& name : names) {
    std::string entry = text::join(path, name);
    if (walkHook()) walkHook()(entry);
    fs::File handle = ZORV_TRY(dir.openFile(name, O_PATH | O_NOFOLLOW));
    ZORV_TRY(giveEntry(handle, entry, rel.empty() ? name : rel + "/" + name, owner));
  }
  return ok();
}

}  // namespace

namespace detail {
void setOwnershipWalkHook(std::function<void(const std::string& entry)> hook) {
  walkHook() = std::move(hook);
}
}  // namespace detail

Result<fs::File> openStateOwnerLock(const SQLiteStateOptions& options, const Config& config) {
  ZORV_TRY(validateBackendAccount(options.UID, options.GID, config));
  const bool account = ownAccount(options);
  fs::File dir = ZORV_TRY(fs::openDirectory(text::join(config.runtimeDataRoot, "data")));
  if (account) {
    fs::FileInfo info = ZORV_TRY(dir.stat());
    if (info.uid != options.UID || info.gid != options.GID || (info.perm() & 077) != 0) {
      return fail("Runtime data directory must belong to the backend account alone");
    }
  }
  // Write-only and non-blocking: a pipe planted under the name fails here
  // instead of holding the Manager.
  fs::fault::Gate gate(fs::fault::Step::lock, {dir.fd(), kOwnerLockName});
  if (gate.fails()) return fail(Error::sysBare(EIO));
  fs::File lock = ZORV_TRY(
      fs::openAt(dir.fd(), kOwnerLockName, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600));
  fs::FileInfo info = ZORV_TRY(lock.stat());
  // A second link would let the backend reach the file under a name this
  // lock never sees.
  if (!info.isRegular() || info.nlink != 1)
    return fail("Runtime owner lock must be a regular file with one link");
  ZORV_TRY(fs::lockExclusiveNow(lock));
  if (account) {
    if (info.uid != 0 && (info.uid != options.UID || info.gid != options.GID)) {
      return fail("Runtime owner lock belongs to another account");
    }
    ZORV_TRY(lock.chown(options.UID, options.GID));
    ZORV_TRY(lock.chmod(0600));
  }
  return lock;
}

Result<std::optional<std::function<void()>>> openRestoreStateOwnerLock(const SQLiteStateOptions& options,
                                                                       bool dataDirectoryExists,
                                                                       const Config& config) {
  if (!dataDirectoryExists) return std::optional<std::function<void()>>();
  auto lock = openStateOwnerLock(options, config);
  if (!lock) return fail(Error::withCause(std::string(kRuntimeNotStopped), lock.error()));
  return std::optional<std::function<void()>>(releaser(std::move(*lock)));
}

Status setStateOwnership(std::string_view root, const SQLiteStateOptions& options, const Config& config) {
  ZORV_TRY(validateBackendAccount(options.UID, options.GID, config));
  if (!ownAccount(options)) return ok();
  auto top = fs::openDirectory(root);
  if (!top) return fail(openFailed(top.error(), fs::lstat(root)));
  fs::Root dir = ZORV_TRY(fs::Root::fromDirectory(std::move(*top)));
  return giveTree(dir, std::string(root), "", fs::Owner{.uid = options.UID, .gid = options.GID});
}

Status setStateOwnership(const fs::File& root, const SQLiteStateOptions& options, const Config& config) {
  ZORV_TRY(validateBackendAccount(options.UID, options.GID, config));
  if (!ownAccount(options)) return ok();
  // A handle of its own for the walk; the caller keeps root.
  fs::File again = ZORV_TRY(fs::openAt(root.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  fs::Root dir = ZORV_TRY(fs::Root::fromDirectory(fs::File(again.release(), root.name())));
  return giveTree(dir, root.name(), "", fs::Owner{.uid = options.UID, .gid = options.GID});
}

Status setStateEntriesOwnership(std::string_view dir, std::span<const std::string_view> names,
                                BackendAccount account, const Config& config) {
  ZORV_TRY(validateBackendAccount(account.uid, account.gid, config));
  if (account.uid == 0 && account.gid == 0) return ok();
  auto top = fs::openDirectory(dir);
  if (!top) return fail(openFailed(top.error(), fs::lstat(dir)));
  fs::Root root = ZORV_TRY(fs::Root::fromDirectory(std::move(*top)));
  const fs::Owner owner{.uid = account.uid, .gid = account.gid};
  for (std::string_view name : names) {
    std::string entry = text::join(dir, name);
    if (walkHook()) walkHook()(entry);
    auto handle = root.openFile(name, O_PATH | O_NOFOLLOW);
    if (!handle && handle.error().isNotFound()) continue;
    if (!handle) return fail(handle.error());
    ZORV_TRY(giveEntry(*handle, entry, std::string(name), owner));
  }
  return ok();
}

Result<std::function<void()>> SQLiteState::operationLock() {
  fs::File lock =
      ZORV_TRY(lockfile::CreateLockFile(text::join(config().stateRoot, "data/state-operation.lock")));
  return releaser(std::move(lock));
}

Result<std::function<void()>> SQLiteState::ownerLock() {
  auto opened = openRestoreStateOwnerLock(options(), true, config());
  if (!opened) return fail(opened.error());
  return std::move(**opened);
}

}  // namespace zorv::manager
