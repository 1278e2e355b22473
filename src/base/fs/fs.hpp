#pragma once

// One wrapper per system call. Each captures errno at once and names the
// call and the path the way the callers' messages need them: "op path: text"
// for path operations, "rename old new: text", and the bare system text for
// flock, renameat2, statfs and openat, whose callers add their own context.
// Every descriptor opened here is close-on-exec.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace zorv::fs {

struct FileInfo {
  mode_t mode = 0;  // type and permission bits, as st_mode
  uid_t uid = 0;
  gid_t gid = 0;
  std::uint64_t size = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  // Modification time, as st_mtim.
  std::int64_t mtimeSec = 0;
  std::int64_t mtimeNsec = 0;
  nlink_t nlink = 0;  // hard links
  // Status change time, as st_ctim: moved by every write and metadata change,
  // and settable by no one.
  std::int64_t ctimeSec = 0;
  std::int64_t ctimeNsec = 0;

  static FileInfo fromStat(const struct stat& st);

  [[nodiscard]] bool isRegular() const { return S_ISREG(mode); }
  [[nodiscard]] bool isDir() const { return S_ISDIR(mode); }
  [[nodiscard]] bool isSymlink() const { return S_ISLNK(mode); }
  [[nodiscard]] mode_t perm() const { return mode & 07777; }
};

// An open descriptor with the name its errors carry.
class File {
 public:
  File() = default;
  File(UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] bool valid() const { return fd_.valid(); }
  [[nodiscard]] const std::string& name() const { return name_; }

  Result<FileInfo> stat() const;                        // "stat name: text"
  Result<std::size_t> read(std::span<char> buf) const;  // 0 at end of file; "read name: text"
  // Reads until end of file or until max bytes were read.
  Result<std::string> readAtMost(std::size_t max) const;
  Status write(std::string_view data) const;  // all of it; "write name: text"
  Status sync() const;                        // "sync name: text"
  Status chmod(mode_t mode) const;            // "chmod name: text"
  Status chown(uid_t uid, gid_t gid) const;   // "chown name: text"
  // lseek(2): the new offset from the file's start; "seek name: text".
  Result<std::int64_t> seek(std::int64_t offset, int whence) const;
  // ftruncate(2): "truncate name: text".
  Status truncate(std::int64_t size) const;
  // fallocate(2) of the first size bytes, so later writes there cannot meet
  // a full file system: "allocate name: text".
  Status allocate(std::int64_t size) const;
  // Closes and reports the close error ("close name: text"); a second call
  // does nothing.
  Status close();
  UniqueFd release() { return std::move(fd_); }

 private:
  UniqueFd fd_;
  std::string name_;
};

Result<FileInfo> lstat(std::string_view path);
Result<FileInfo> stat(std::string_view path);
Result<File> open(std::string_view path, int flags, mode_t mode = 0);
// openat(2) relative to dirFd (AT_FDCWD allowed); errors are the bare text.
Result<File> openAt(int dirFd, std::string_view name, int flags, mode_t mode = 0);
// The entry name in the open directory itself, a final link not followed:
// "lstat <directory's name>/<name>: text".
Result<FileInfo> lstatAt(const File& dir, std::string_view name);

Status mkdir(std::string_view path, mode_t mode);  // retried while interrupted
// Creates path and its missing parents with mode (subject to the umask);
// existing directories, also reached through links, are accepted.
Status mkdirAll(std::string_view path, mode_t mode);
Status chmod(std::string_view path, mode_t mode);
Status chown(std::string_view path, uid_t uid, gid_t gid);
// Removes a file or an empty directory.
Status remove(std::string_view path);
// Removes a name that is not a directory: "remove path: text".
Status removeFile(std::string_view path);
Status rename(std::string_view oldPath, std::string_view newPath);
// renameat2(RENAME_NOREPLACE): an existing newPath fails with "file exists".
Status renameNoReplace(std::string_view oldPath, std::string_view newPath);
Result<std::string> readlink(std::string_view path);
// Creates linkPath as a symbolic link whose text is target:
// "symlink <target> <linkPath>: text".
Status symlink(std::string_view target, std::string_view linkPath);
Result<std::string> getcwd();

// statfs: the bytes available to unprivileged users, f_bavail * f_bsize.
Result<std::uint64_t> availableBytes(std::string_view path);
// flock(LOCK_EX|LOCK_NB): "resource temporarily unavailable" when held.
Status lockExclusiveNow(const File& f);

// Opens the directory read-only, fsyncs it and closes it; a close error is
// ignored.
Status syncDirectory(std::string_view path);
// fsyncs an open directory, a directory flush to the fault hook.
Status syncDirectory(const File& dir);
// syncfs(2) of the file system that holds path: every file's data and
// metadata there, mode changes included; a file-system flush to the fault
// hook. "syncfs path: text".
Status syncFileSystem(std::string_view path);

}  // namespace zorv::fs
