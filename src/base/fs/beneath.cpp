/*
 * Confines every operation to a held directory by passing names to openat2 with RESOLVE_BENEATH
 * and RESOLVE_NO_MAGICLINKS, relative to that directory. Operations on an entry itself (lstat,
 * mkdir, remove, link, rename, chmod, chown) first use parentOf to open the name's parent beneath
 * the root as an O_PATH descriptor. They then apply the matching *at system call to the last
 * element relative to that parent. mkdir, remove, link and rename also consult a fault::Gate first
 * and return EIO without touching the filesystem when the gate says fail.
 */
#include "base/fs/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fs/fault.hpp"
#include "base/text/paths.hpp"

namespace zorv::fs {

namespace {

// These are the resolve flags for every lookup; openNoLinks adds RESOLVE_NO_SYMLINKS to them.
constexpr unsigned long long kResolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

// Returns the descriptor, or -1 with errno left from the last attempt.
int openBeneath(int dirFd, const std::string& name, int flags, mode_t mode,
                unsigned long long resolve = kResolve) {
  struct open_how how {};
  // O_CLOEXEC is forced so a descriptor opened here is closed across exec.
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  // The kernel refuses a mode without O_CREAT/O_TMPFILE.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = resolve;
  // EAGAIN: a rename raced the lookup of ".."; the kernel asks for a retry.
  int fd = -1;
  // At most 64 attempts are made. If all of them hit EINTR or EAGAIN, -1 is returned with that
  // errno.
  for (int tries = 0; tries < 64; ++tries) {
    fd = static_cast<int>(::syscall(SYS_openat2, dirFd, name.c_str(), &how, sizeof how));
    if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) break;
  }
  return fd;
}

}  // namespace

// The directory that holds a name's last element, opened beneath the root,
// and that element.
struct Root::Parent {
  UniqueFd fd;
  std::string base;
};

Result<Root> Root::open(std::string_view dir) {
  // An error from fs::open is passed on unchanged.
  File d = ZORV_TRY(fs::open(dir, O_RDONLY | O_DIRECTORY));
  return Root(std::move(d));
}

Result<Root> Root::fromDirectory(File dir) {
  FileInfo info = ZORV_TRY(dir.stat());
  // The check uses stat, so any directory is accepted however it was opened, for example with
  // O_NOFOLLOW.
  if (!info.isDir()) return fail(Error::sys(ENOTDIR, "stat", dir.name()));
  return Root(std::move(dir));
}

Result<File> Root::openFile(std::string_view name, int flags, mode_t mode) const {
  // A std::string copy is needed for c_str, and it becomes the File's name for later error
  // messages.
  std::string n(name);
  int fd = openBeneath(dir_.fd(), n, flags, mode);
  if (fd < 0) return fail(Error::sys(errno, "openat", name));
  return File(UniqueFd(fd), std::move(n));
}

Result<File> Root::openNoLinks(std::string_view name, int flags, mode_t mode) const {
  std::string n(name);
  int fd = openBeneath(dir_.fd(), n, flags, mode, kResolve | RESOLVE_NO_SYMLINKS);
  if (fd < 0) return fail(Error::sys(errno, "openat", name));
  return File(UniqueFd(fd), std::move(n));
}

Result<File> Root::createExclusive(std::string_view name, mode_t mode) const {
  // If the name is already an entry, even a dangling link, this fails with EEXIST instead of
  // creating anything through it.
  return openFile(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
}

// A trace: "sub/incoming/obj" keeps base "obj", and "sub/incoming" is opened beneath the root. An
// absolute name, ".", ".." or a name cleaning to them fails with EXDEV, using op in the message.
Result<Root::Parent> Root::parentOf(std::string_view op, std::string_view name) const {
  std::string cleaned = text::clean(name);
  std::string base = text::base(cleaned);
  // The last element itself must be a real entry below the root: "." and
  // ".." would name the root or its parent.
  if (text::isAbs(cleaned) || base == "." || base == "..") return fail(Error::sys(EXDEV, op, name));
  // O_PATH is enough because the descriptor only serves as the dirfd of *at calls.
  int fd = openBeneath(dir_.fd(), text::dir(cleaned), O_PATH | O_DIRECTORY, 0);
  if (fd < 0) return fail(Error::sys(errno, op, name));
  return Parent{UniqueFd(fd), std::move(base)};
}

Result<FileInfo> Root::lstat(std::string_view name) const {
  Parent p = ZORV_TRY(parentOf("lstat", name));
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW describes a final link itself, not its target.
  if (::fstatat(p.fd.get(), p.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(Error::sys(errno, "lstat", name));
  }
  return FileInfo::fromStat(st);
}

Status Root::mkdir(std::string_view name, mode_t mode) const {
  Parent p = ZORV_TRY(parentOf("mkdirat", name));
  // The gate is given the parent descriptor and last element, and the failure is reported before
  // any change is made.
  fault::Gate gate(fault::Step::mkdir, {p.fd.get(), p.base});
  if (gate.fails()) return fail(Error::sys(EIO, "mkdirat", name));
  int r;
  do {
    r = ::mkdirat(p.fd.get(), p.base.c_str(), mode);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return fail(Error::sys(errno, "mkdirat", name));
  return ok();
}

Status Root::remove(std::string_view name) const {
  Parent p = ZORV_TRY(parentOf("unlinkat", name));
  fault::Gate gate(fault::Step::unlink, {p.fd.get(), p.base});
  if (gate.fails()) return fail(Error::sys(EIO, "unlinkat", name));
  // Unlink is tried first, then rmdir, so one call removes files, links and empty directories.
  if (::unlinkat(p.fd.get(), p.base.c_str(), 0) == 0) return ok();
  int unlinkErr = errno;
  if (::unlinkat(p.fd.get(), p.base.c_str(), AT_REMOVEDIR) == 0) return ok();
  int rmdirErr = errno;
  // If unlink's EISDIR says the entry is a directory, rmdir's error is the telling one, such as
  // ENOTEMPTY. Otherwise unlink's error is kept, such as ENOENT.
  return fail(Error::sys(unlinkErr == EISDIR ? rmdirErr : unlinkErr, "unlinkat", name));
}

Status Root::link(std::string_view oldName, std::string_view newName) const {
  Parent from = ZORV_TRY(parentOf("linkat", oldName));
  Parent to = ZORV_TRY(parentOf("linkat", newName));
  fault::Gate gate(fault::Step::link, {from.fd.get(), from.base}, {to.fd.get(), to.base});
  if (gate.fails()) return fail(Error::sys(EIO, "linkat", fmt::format("{} {}", oldName, newName)));
  // Flags 0: a final link is linked as itself, never followed.
  if (::linkat(from.fd.get(), from.base.c_str(), to.fd.get(), to.base.c_str(), 0) != 0) {
    return fail(Error::sys(errno, "linkat", fmt::format("{} {}", oldName, newName)));
  }
  return ok();
}

Status Root::rename(std::string_view oldName, std::string_view newName) const {
  // parentOf errors are rewritten into rename form naming both names, keeping their errno. That is
  // how "rename sub/file ../outside: invalid cross-device link" arises.
  auto refused = [&](const Error& e) { return fail(Error::sysRename(e.sysErrno(), oldName, newName)); };
  auto from = parentOf("rename", oldName);
  if (!from) return refused(from.error());
  auto to = parentOf("rename", newName);
  if (!to) return refused(to.error());
  fault::Gate gate(fault::Step::rename, {from->fd.get(), from->base}, {to->fd.get(), to->base});
  if (gate.fails()) return fail(Error::sysRename(EIO, oldName, newName));
  // renameat replaces an existing newName.
  if (::renameat(from->fd.get(), from->base.c_str(), to->fd.get(), to->base.c_str()) != 0) {
    return fail(Error::sysRename(errno, oldName, newName));
  }
  return ok();
}

Status Root::chmod(std::string_view name, mode_t mode) const {
  Parent p = ZORV_TRY(parentOf("chmod", name));
  // With AT_SYMLINK_NOFOLLOW the C library changes the entry through an
  // O_PATH descriptor and refuses a link ("operation not supported").
  if (::fchmodat(p.fd.get(), p.base.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(Error::sys(errno, "chmod", name));
  }
  return ok();
}

Status Root::chown(std::string_view name, uid_t uid, gid_t gid) const {
  Parent p = ZORV_TRY(parentOf("chown", name));
  int rc = 0;
  // Only EINTR is retried; any other error is returned.
  do {
    rc = ::fchownat(p.fd.get(), p.base.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Error::sys(errno, "chown", name));
  return ok();
}

}  // namespace zorv::fs
