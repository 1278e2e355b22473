/*
 * Creates, walks and removes directory trees through open directory handles, resolving each step
 * beneath an already opened parent with final links not followed. makeDirectories recurses up to
 * an existing ancestor, then ensureDirectoryAt works back down. For a missing name it calls
 * makeDirectoryAt, which checks that the opened entry is the one it made before setting owner and
 * mode. A process-wide hook reports chosen steps, and fault gates can fail mkdir, unlink and
 * rename with EIO.
 */
#include "base/fs/tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/fs/dir.hpp"
#include "base/fs/fault.hpp"
#include "base/text/paths.hpp"

namespace zorv::fs {

namespace {

// O_NOFOLLOW makes a link at the name fail with ELOOP, and O_DIRECTORY makes any other
// non-directory fail with ENOTDIR.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A function-local static, so the hook exists on first use. It is empty until setTreeHook, and
// reach does nothing while it is empty.
std::function<void(TreeStep, const std::string&)>& treeHook() {
  static std::function<void(TreeStep, const std::string&)> hook;
  return hook;
}

void reach(TreeStep step, const std::string& path) {
  if (treeHook()) treeHook()(step, path);
}

int openDirAt(int parentFd, const std::string& name) {
  int fd;
  do {
    fd = ::openat(parentFd, name.c_str(), kDirectoryFlags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The entry itself, a final link not followed; errno is kept on failure.
bool statAt(int parentFd, const std::string& name, struct stat& st) {
  return ::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Error replaced(const std::string& path) {
  return Error::msg("directory replaced while it was created: " + path);
}

// The open directory is the one this call made: a directory of this
// process's user on the parent's device, still the entry the parent names.
Status requireCreated(const File& parent, const std::string& name, const File& made) {
  // Four checks together. The name still leads to the handle's device and inode; it is a
  // directory; it is owned by the effective user, since the owner is changed only afterwards; and
  // it is on the parent's device.
  FileInfo up = ZORV_TRY(parent.stat());
  FileInfo info = ZORV_TRY(made.stat());
  struct stat entry {};
  bool same = statAt(parent.fd(), name, entry) && entry.st_dev == info.dev && entry.st_ino == info.ino;
  if (!same || !info.isDir() || info.uid != ::geteuid() || info.dev != up.dev) {
    return fail(replaced(made.name()));
  }
  return ok();
}

Status removeEntryAt(int parentFd, const std::string& name, const std::string& shown);

Status removeDirectoryContent(const File& dir) {
  // The whole listing is read before any removal, so unlinking does not disturb the iteration. The
  // first failure stops the removal.
  std::vector<std::string> names = ZORV_TRY(readDirNames(dir));
  reach(TreeStep::directoryListed, dir.name());
  for (const std::string& n : names) ZORV_TRY(removeEntryAt(dir.fd(), n, text::join(dir.name(), n)));
  return ok();
}

Status removeEntryAt(int parentFd, const std::string& name, const std::string& shown) {
  struct stat st {};
  if (!statAt(parentFd, name, st)) {
    // An entry that is already gone counts as removed, so a concurrent removal is not an error.
    if (errno == ENOENT) return ok();
    return fail(Error::sys(errno, "remove", shown));
  }
  int flags = 0;
  if (S_ISDIR(st.st_mode)) {
    // Opened beneath the parent with O_NOFOLLOW, so the content removed belongs to this directory
    // and not to a link's target.
    int fd = openDirAt(parentFd, name);
    if (fd >= 0) {
      ZORV_TRY(removeDirectoryContent(File(UniqueFd(fd), shown)));
      flags = AT_REMOVEDIR;
    } else if (errno == ENOENT) {
      return ok();
    } else if (errno != ELOOP && errno != ENOTDIR) {
      return fail(Error::sys(errno, "remove", shown));
    }
    // ELOOP, ENOTDIR: swapped for another kind since the stat; that entry
    // is removed as itself.
  }
  fault::Gate gate(fault::Step::unlink, {parentFd, name});
  if (gate.fails()) return fail(Error::sys(EIO, "remove", shown));
  if (::unlinkat(parentFd, name.c_str(), flags) == 0 || errno == ENOENT) return ok();
  return fail(Error::sys(errno, "remove", shown));
}

}  // namespace

Result<File> openDirectory(std::string_view path) { return open(path, kDirectoryFlags); }

Result<File> openDirectoryPath(std::string_view path) {
  return open(path, O_PATH | O_DIRECTORY | O_NOFOLLOW);
}

Result<File> makeDirectoryAt(const File& parent, std::string_view name, const NewDirectory& how) {
  std::string n(name);
  std::string path = text::join(parent.name(), n);
  // Private to this process's user until its owner and mode are set.
  mode_t initial = how.exactMode ? 0700 : how.mode;
  int r;
  {
    // The step is the mkdirat alone: a crash table stops right after it,
    // before the owner and the mode are set.
    fault::Gate gate(fault::Step::mkdir, {parent.fd(), n});
    if (gate.fails()) return fail(Error::sys(EIO, "mkdir", path));
    do {
      r = ::mkdirat(parent.fd(), n.c_str(), initial);
    } while (r != 0 && errno == EINTR);
  }
  if (r != 0) return fail(Error::sys(errno, "mkdir", path));
  // The hook runs between mkdirat and openat, the window in which the entry could be swapped.
  reach(TreeStep::directoryCreated, path);
  int fd = openDirAt(parent.fd(), n);
  if (fd < 0) {
    // These errors mean the entry was removed, or swapped for a link or a non-directory, after
    // mkdirat made it.
    if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) return fail(replaced(path));
    return fail(Error::sys(errno, "open", path));
  }
  File made(UniqueFd(fd), path);
  ZORV_TRY(requireCreated(parent, n, made));
  if (how.owner) ZORV_TRY(changeOwner(made, *how.owner));
  // After the owner: a change of owner may clear set-id bits.
  if (how.exactMode) ZORV_TRY(made.chmod(how.mode));
  return made;
}

Result<File> ensureDirectoryAt(const File& parent, std::string_view name, const NewDirectory& how) {
  std::string n(name);
  std::string path = text::join(parent.name(), n);
  struct stat st {};
  if (statAt(parent.fd(), n, st)) {
    if (!S_ISDIR(st.st_mode)) return fail(Error::sys(ENOTDIR, "mkdir", path));
  } else if (errno != ENOENT) {
    return fail(Error::sys(errno, "mkdir", path));
  } else {
    Result<File> made = makeDirectoryAt(parent, n, how);
    // EEXIST here means another process created the name between the fstatat and the mkdirat. The
    // existing entry is then opened like one found at the start.
    if (made || made.error().sysErrno() != EEXIST) return made;
  }
  int fd = openDirAt(parent.fd(), n);
  // A link at the name fails with ELOOP under O_NOFOLLOW and is reported as not a directory.
  if (fd < 0) return fail(Error::sys(errno == ELOOP ? ENOTDIR : errno, "mkdir", path));
  return File(UniqueFd(fd), std::move(path));
}

Result<File> makeDirectories(std::string_view path, const NewDirectory& how) {
  std::string p = text::clean(path);
  std::string parent = text::dir(p);
  if (parent == p) return openDirectory(p);
  Result<FileInfo> info = lstat(p);
  if (info) {
    if (!info->isDir()) return fail(Error::sys(ENOTDIR, "mkdir", p));
    return openDirectory(p);
  }
  if (!info.error().isNotFound()) return fail(info.error());
  // Example: for /a/b/c with only /a present, the recursion opens /a. ensureDirectoryAt then
  // creates b under it and c under b, each step relative to the open parent.
  File up = ZORV_TRY(makeDirectories(parent, how));
  return ensureDirectoryAt(up, text::base(p), how);
}

Status renameNoReplaceAt(const File& dir, std::string_view oldName, std::string_view newName) {
  std::string o(oldName), n(newName);
  fault::Gate gate(fault::Step::rename, {dir.fd(), o}, {dir.fd(), n});
  if (gate.fails()) return fail(Error::sysBare(EIO));
  if (::renameat2(dir.fd(), o.c_str(), dir.fd(), n.c_str(), RENAME_NOREPLACE) != 0) {
    return fail(Error::sysBare(errno));
  }
  return ok();
}

Status changeOwner(const File& f, Owner owner) {
  int r;
  do {
    r = ::fchownat(f.fd(), "", owner.uid, owner.gid, AT_EMPTY_PATH);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return fail(Error::sys(errno, "chown", f.name()));
  return ok();
}

namespace {

// One open directory of a walk and how far its listing was visited.
struct WalkLevel {
  File dir;
  std::string path;
  // names is the listing taken when the level was opened; next indexes the first entry not yet
  // visited.
  std::vector<std::string> names;
  std::size_t next = 0;
};

Status openWalkLevel(const File& parent, const std::string& name, std::string path,
                     std::vector<WalkLevel>& levels) {
  // shown names the directory in errors, while path is what visit receives, relative to the walk's
  // top.
  const std::string shown = text::join(parent.name(), name);
  int fd = openDirAt(parent.fd(), name);
  if (fd < 0) return fail(Error::sys(errno, "open", shown));
  File dir(UniqueFd(fd), shown);
  std::vector<std::string> names = ZORV_TRY(readDirNames(dir));
  levels.push_back(WalkLevel{std::move(dir), std::move(path), std::move(names)});
  return ok();
}

}  // namespace

// Pre-order, depth first, in listing order. With top t holding a (which contains x) and then b,
// visit sees t, t/a, t/a/x, t/b. An error from visit or lstat stops the walk.
Status walkTreeAt(const File& parent, std::string_view name, const WalkVisit& visit) {
  const std::string top(name);
  FileInfo info = ZORV_TRY(lstatAt(parent, top));
  ZORV_TRY(visit(top, info));
  if (!info.isDir()) return ok();
  // Levels live on the heap: a deep tree costs descriptors, not stack.
  std::vector<WalkLevel> levels;
  ZORV_TRY(openWalkLevel(parent, top, top, levels));
  while (!levels.empty()) {
    // This reference is not used after openWalkLevel pushes, since the push may move the vector's
    // elements; entry is copied out beforehand.
    WalkLevel& level = levels.back();
    if (level.next == level.names.size()) {
      levels.pop_back();
      continue;
    }
    const std::string entry = level.names[level.next++];
    std::string path = level.path + "/" + entry;
    FileInfo entryInfo = ZORV_TRY(lstatAt(level.dir, entry));
    ZORV_TRY(visit(path, entryInfo));
    if (entryInfo.isDir()) ZORV_TRY(openWalkLevel(level.dir, entry, std::move(path), levels));
  }
  return ok();
}

Status removeTreeAt(const File& parent, std::string_view name) {
  std::string n(name);
  // A missing top entry is treated as already removed.
  return removeEntryAt(parent.fd(), n, text::join(parent.name(), n));
}

void setTreeHook(std::function<void(TreeStep, const std::string&)> hook) { treeHook() = std::move(hook); }

}  // namespace zorv::fs
