/*
 * Wraps single POSIX calls, returning errno as Error values whose text names the operation and
 * path, or the bare system text where the caller adds its own context. Each wrapper that changes
 * what a crash leaves behind builds a fault::Gate before its system call. It returns its own EIO
 * error when the gate fails, and it keeps the gate alive until it returns, so an exit planned
 * after the step happens only once the call is done. Many wrappers retry interrupted calls through
 * retryIntr, while File pairs an owned descriptor with the name its messages carry.
 */
#include "base/fs/fs.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

#include "base/fs/fault.hpp"
#include "base/text/paths.hpp"

namespace zorv::fs {

namespace {

// Runs a call until it is no longer interrupted by a signal.
template <typename F>
auto retryIntr(F&& f) {
  // r takes the wrapped call's return type, such as int or ssize_t. Only a negative result with
  // errno EINTR reruns the call, so other failures reach the caller with errno intact.
  decltype(f()) r;
  do {
    r = f();
  } while (r < 0 && errno == EINTR);
  return r;
}

// fsync of a file or of a directory, each its own step for the fault hook.
Status syncAs(fault::Step step, int fd, const std::string& name) {
  // The gate gets the descriptor with an empty name, and the hook resolves the path from the
  // descriptor. Because the gate lives until return, an exit-after plan stops the process after
  // the fsync.
  fault::Gate gate(step, {fd, {}});
  if (gate.fails()) return fail(Error::sys(EIO, "sync", name));
  if (retryIntr([&] { return ::fsync(fd); }) != 0) return fail(Error::sys(errno, "sync", name));
  return ok();
}

// follow selects stat over lstat, and op names the call in the error message.
Result<FileInfo> statWith(std::string_view op, std::string_view path, bool follow) {
  std::string p(path);
  struct stat st {};
  int r = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  if (r != 0) return fail(Error::sys(errno, op, path));
  return FileInfo::fromStat(st);
}

}  // namespace

// st_size is cast to an unsigned 64-bit size; the time fields are widened to int64.
FileInfo FileInfo::fromStat(const struct stat& st) {
  return FileInfo{.mode = st.st_mode,
                  .uid = st.st_uid,
                  .gid = st.st_gid,
                  .size = static_cast<std::uint64_t>(st.st_size),
                  .dev = st.st_dev,
                  .ino = st.st_ino,
                  .mtimeSec = static_cast<std::int64_t>(st.st_mtim.tv_sec),
                  .mtimeNsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                  .nlink = st.st_nlink,
                  .ctimeSec = static_cast<std::int64_t>(st.st_ctim.tv_sec),
                  .ctimeNsec = static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

Result<FileInfo> File::stat() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return fail(Error::sys(errno, "stat", name_));
  return FileInfo::fromStat(st);
}

Result<std::size_t> File::read(std::span<char> buf) const {
  ssize_t n = retryIntr([&] { return ::read(fd_.get(), buf.data(), buf.size()); });
  if (n < 0) return fail(Error::sys(errno, "read", name_));
  return static_cast<std::size_t>(n);
}

Result<std::string> File::readAtMost(std::size_t max) const {
  std::string out;
  // Each read is capped at 65536 bytes, or at max when that is smaller. For example, max 100000
  // reads 65536 bytes and then at most 34464; max 0 skips the loop and returns an empty string.
  std::size_t chunk = max < 65536 ? max : 65536;
  while (out.size() < max) {
    std::size_t old = out.size();
    std::size_t want = std::min(chunk, max - old);
    out.resize(old + want);
    auto n = read(std::span<char>(out.data() + old, want));
    if (!n) return fail(n.error());
    // Shrinking to the bytes actually read drops the zeroed tail that the resize added.
    out.resize(old + *n);
    // A read of 0 means end of file, so a short file ends the loop before max is reached.
    if (*n == 0) break;
  }
  return out;
}

Status File::write(std::string_view data) const {
  // One gate covers the whole call, so a write split into several write(2) calls counts as a
  // single step.
  fault::Gate gate(fault::Step::write, {fd_.get(), {}});
  if (gate.fails()) return fail(Error::sys(EIO, "write", name_));
  while (!data.empty()) {
    ssize_t n = retryIntr([&] { return ::write(fd_.get(), data.data(), data.size()); });
    if (n < 0) return fail(Error::sys(errno, "write", name_));
    // After a partial write, the view advances and the remainder is written in the next pass.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Status File::sync() const { return syncAs(fault::Step::flush, fd_.get(), name_); }

Result<std::int64_t> File::seek(std::int64_t offset, int whence) const {
  off_t at = ::lseek(fd_.get(), static_cast<off_t>(offset), whence);
  if (at < 0) return fail(Error::sys(errno, "seek", name_));
  return static_cast<std::int64_t>(at);
}

Status File::truncate(std::int64_t size) const {
  if (retryIntr([&] { return ::ftruncate(fd_.get(), static_cast<off_t>(size)); }) != 0) {
    return fail(Error::sys(errno, "truncate", name_));
  }
  return ok();
}

Status File::allocate(std::int64_t size) const {
  // Mode 0 allocates bytes 0 to size and extends the file size when size is larger than the
  // current size.
  if (retryIntr([&] { return ::fallocate(fd_.get(), 0, 0, static_cast<off_t>(size)); }) != 0) {
    return fail(Error::sys(errno, "allocate", name_));
  }
  return ok();
}

Status File::chmod(mode_t mode) const {
  if (::fchmod(fd_.get(), mode) != 0) return fail(Error::sys(errno, "chmod", name_));
  return ok();
}

Status File::chown(uid_t uid, gid_t gid) const {
  if (::fchown(fd_.get(), uid, gid) != 0) return fail(Error::sys(errno, "chown", name_));
  return ok();
}

Status File::close() {
  // After a first close, fd_ holds no descriptor, so a repeat call returns ok at once.
  if (!fd_.valid()) return ok();
  // The descriptor is gone whatever close reports, so it must not be closed again.
  int r = ::close(fd_.release());
  // EINTR is reported as success, because the descriptor has already been released and cannot be
  // closed again.
  if (r != 0 && errno != EINTR) return fail(Error::sys(errno, "close", name_));
  return ok();
}

Result<FileInfo> lstat(std::string_view path) { return statWith("lstat", path, false); }
Result<FileInfo> stat(std::string_view path) { return statWith("stat", path, true); }

Result<File> open(std::string_view path, int flags, mode_t mode) {
  std::string p(path);
  // O_CLOEXEC is added to whatever flags the caller passes.
  int fd = retryIntr([&] { return ::open(p.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return fail(Error::sys(errno, "open", path));
  return File(UniqueFd(fd), std::move(p));
}

Result<File> openAt(int dirFd, std::string_view name, int flags, mode_t mode) {
  std::string n(name);
  int fd = retryIntr([&] { return ::openat(dirFd, n.c_str(), flags | O_CLOEXEC, mode); });
  // The File's name is the name relative to dirFd, exactly as given.
  if (fd < 0) return fail(Error::sysBare(errno));
  return File(UniqueFd(fd), std::move(n));
}

Result<FileInfo> lstatAt(const File& dir, std::string_view name) {
  std::string n(name);
  struct stat st {};
  if (::fstatat(dir.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // The message joins the directory's name with the entry's name.
    return fail(Error::sys(errno, "lstat", text::join(dir.name(), name)));
  }
  return FileInfo::fromStat(st);
}

Status mkdir(std::string_view path, mode_t mode) {
  std::string p(path);
  // The path goes to the hook as given, relative to the working directory, and the hook makes it
  // absolute.
  fault::Gate gate(fault::Step::mkdir, {AT_FDCWD, p});
  if (gate.fails()) return fail(Error::sys(EIO, "mkdir", path));
  if (retryIntr([&] { return ::mkdir(p.c_str(), mode); }) != 0) return fail(Error::sys(errno, "mkdir", path));
  return ok();
}

Status mkdirAll(std::string_view path, mode_t mode) {
  // stat follows links, so a link to an existing directory counts as done.
  if (auto st = stat(path)) {
    if (st->isDir()) return ok();
    return fail(Error::sys(ENOTDIR, "mkdir", path));
  }
  std::string parent = text::dir(path);
  // Parents are created first. Recursion stops once text::dir returns the cleaned path itself.
  if (parent != text::clean(path)) ZORV_TRY(mkdirAll(parent, mode));
  auto made = mkdir(path, mode);
  if (!made) {
    // Someone else may have created it meanwhile.
    if (auto st = lstat(path); st && st->isDir()) return ok();
    // The path is still not a directory, so mkdir's own error is returned.
    return made;
  }
  return ok();
}

Status chmod(std::string_view path, mode_t mode) {
  std::string p(path);
  if (::chmod(p.c_str(), mode) != 0) return fail(Error::sys(errno, "chmod", path));
  return ok();
}

Status chown(std::string_view path, uid_t uid, gid_t gid) {
  std::string p(path);
  if (::chown(p.c_str(), uid, gid) != 0) return fail(Error::sys(errno, "chown", path));
  return ok();
}

Status remove(std::string_view path) {
  std::string p(path);
  // A single gate covers both the unlink and the rmdir attempt, so one remove counts as one step.
  fault::Gate gate(fault::Step::unlink, {AT_FDCWD, p});
  if (gate.fails()) return fail(Error::sys(EIO, "remove", path));
  if (::unlink(p.c_str()) == 0) return ok();
  int unlinkErr = errno;
  if (::rmdir(p.c_str()) == 0) return ok();
  int rmdirErr = errno;
  // Linux answers EISDIR to unlink of a directory; then rmdir's reason counts.
  return fail(Error::sys(unlinkErr == EISDIR ? rmdirErr : unlinkErr, "remove", path));
}

Status removeFile(std::string_view path) {
  std::string p(path);
  fault::Gate gate(fault::Step::unlink, {AT_FDCWD, p});
  if (gate.fails()) return fail(Error::sys(EIO, "remove", path));
  if (::unlink(p.c_str()) != 0) return fail(Error::sys(errno, "remove", path));
  return ok();
}

Status rename(std::string_view oldPath, std::string_view newPath) {
  std::string o(oldPath), n(newPath);
  fault::Gate gate(fault::Step::rename, {AT_FDCWD, o}, {AT_FDCWD, n});
  // sysRename names both paths: "rename old new: text".
  if (gate.fails()) return fail(Error::sysRename(EIO, oldPath, newPath));
  if (::rename(o.c_str(), n.c_str()) != 0) return fail(Error::sysRename(errno, oldPath, newPath));
  return ok();
}

Status renameNoReplace(std::string_view oldPath, std::string_view newPath) {
  std::string o(oldPath), n(newPath);
  fault::Gate gate(fault::Step::rename, {AT_FDCWD, o}, {AT_FDCWD, n});
  if (gate.fails()) return fail(Error::sysBare(EIO));
  if (::renameat2(AT_FDCWD, o.c_str(), AT_FDCWD, n.c_str(), RENAME_NOREPLACE) != 0) {
    return fail(Error::sysBare(errno));
  }
  return ok();
}

Result<std::string> readlink(std::string_view path) {
  std::string p(path);
  std::string buf(256, '\0');
  for (;;) {
    // readlink writes no terminating NUL and truncates silently. A result that fills the buffer
    // may be cut, so the buffer doubles and the call is retried. For example, a 300-byte target
    // returns 256 against 256, then 300 against 512.
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return fail(Error::sys(errno, "readlink", path));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Status symlink(std::string_view target, std::string_view linkPath) {
  std::string t(target), l(linkPath);
  // Only linkPath reaches the hook, because the target is stored text and not a name the step
  // touches.
  fault::Gate gate(fault::Step::symlink, {AT_FDCWD, l});
  const std::string named = t + " " + l;
  if (gate.fails()) return fail(Error::sys(EIO, "symlink", named));
  if (::symlink(t.c_str(), l.c_str()) != 0) return fail(Error::sys(errno, "symlink", named));
  return ok();
}

Result<std::string> getcwd() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return fail(Error::sys(errno, "getwd", "."));
  // The string is trimmed at the first NUL that getcwd wrote.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

Result<std::uint64_t> availableBytes(std::string_view path) {
  std::string p(path);
  struct statfs sf {};
  if (::statfs(p.c_str(), &sf) != 0) return fail(Error::sysBare(errno));
  // Unsigned 64-bit arithmetic on purpose: the product is what the file system reports.
  return static_cast<std::uint64_t>(sf.f_bavail) * static_cast<std::uint64_t>(sf.f_bsize);
}

Status lockExclusiveNow(const File& f) {
  if (retryIntr([&] { return ::flock(f.fd(), LOCK_EX | LOCK_NB); }) != 0) return fail(Error::sysBare(errno));
  return ok();
}

Status syncDirectory(std::string_view path) {
  // d's destructor closes the directory when the function returns.
  File d = ZORV_TRY(open(path, O_RDONLY));
  return syncAs(fault::Step::dirFlush, d.fd(), d.name());
}

Status syncDirectory(const File& dir) { return syncAs(fault::Step::dirFlush, dir.fd(), dir.name()); }

Status syncFileSystem(std::string_view path) {
  // O_NOFOLLOW makes open fail when the final component is a symbolic link.
  File d = ZORV_TRY(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  fault::Gate gate(fault::Step::fsFlush, {d.fd(), {}});
  if (gate.fails()) return fail(Error::sys(EIO, "syncfs", d.name()));
  if (retryIntr([&] { return ::syncfs(d.fd()); }) != 0) return fail(Error::sys(errno, "syncfs", d.name()));
  return ok();
}

}  // namespace zorv::fs
