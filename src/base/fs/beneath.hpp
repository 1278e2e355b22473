#pragma once

// Operations beneath an opened directory: every name is resolved by the
// kernel inside the directory (openat2 with RESOLVE_BENEATH), so neither
// "..", an absolute name nor a symbolic link can lead out of it, even while
// another account renames or relinks entries. Errors read "op name: text"
// with the name as given.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fs/fs.hpp"

namespace zorv::fs {

class Root {
 public:
  // Opens dir (which must be a directory): "open dir: text".
  static Result<Root> open(std::string_view dir);
  // Takes an open directory as the root, such as one opened without
  // following a link; anything else fails with "stat name: not a
  // directory".
  static Result<Root> fromDirectory(File dir);

  [[nodiscard]] const std::string& path() const { return dir_.name(); }
  [[nodiscard]] const File& dir() const { return dir_; }

  // O_CLOEXEC is always added; "openat name: text".
  Result<File> openFile(std::string_view name, int flags, mode_t mode = 0) const;
  // As openFile, but a symbolic link at any component of name fails
  // ("too many levels of symbolic links"), also one that stays inside.
  Result<File> openNoLinks(std::string_view name, int flags, mode_t mode = 0) const;
  // Write-only, created exclusively: an existing entry (a link included)
  // fails with "file exists".
  Result<File> createExclusive(std::string_view name, mode_t mode) const;
  // The entry itself, a final link not followed: "lstat name: text".
  Result<FileInfo> lstat(std::string_view name) const;
  Status mkdir(std::string_view name, mode_t mode) const;  // "mkdirat name: text"
  // Removes a file, a link or an empty directory: "unlinkat name: text".
  Status remove(std::string_view name) const;
  // A new hard link to the entry itself, a final link not followed:
  // "linkat old new: text".
  Status link(std::string_view oldName, std::string_view newName) const;
  // Changes the mode of the entry; a final link is refused, never followed:
  // "chmod name: text".
  Status chmod(std::string_view name, mode_t mode) const;
  // Changes the owner of the entry itself, a final link never followed:
  // "chown name: text".
  Status chown(std::string_view name, uid_t uid, gid_t gid) const;
  // Renames an entry to newName, replacing what newName held; a final link
  // is renamed as itself: "rename old new: text".
  Status rename(std::string_view oldName, std::string_view newName) const;

 private:
  explicit Root(File dir) : dir_(std::move(dir)) {}
  struct Parent;
  Result<Parent> parentOf(std::string_view op, std::string_view name) const;

  File dir_;
};

}  // namespace zorv::fs
