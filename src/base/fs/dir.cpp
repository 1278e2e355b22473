/*
 * Lists an open directory's entry names, sorted and optionally capped, and removes a whole tree at
 * a path by opening the path's parent and handing the last element to removeTreeAt.
 */
#include "base/fs/dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include "base/fs/tree.hpp"
#include "base/text/paths.hpp"

namespace zorv::fs {

Result<std::vector<std::string>> readDirNames(const File& dir) {
  // The largest size_t acts as having no limit.
  return readDirNames(dir, std::numeric_limits<std::size_t>::max());
}

Result<std::vector<std::string>> readDirNames(const File& dir, std::size_t limit) {
  // fdopendir takes the descriptor over; hand it a duplicate.
  int fd = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(Error::sys(errno, "readdir", dir.name()));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return fail(Error::sys(e, "readdir", dir.name()));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> stream(d, ::closedir);
  ::rewinddir(d);
  std::vector<std::string> names;
  // The limit counts names kept after skipping "." and "..". Sorting happens after the cap, so a
  // capped result is the first names in directory order, sorted, not the smallest names overall.
  while (names.size() < limit) {
    // errno is reset so that a null from readdir can tell the end of the stream (errno still 0)
    // from a failure.
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      if (errno != 0) return fail(Error::sys(errno, "readdir", dir.name()));
      break;
    }
    std::string_view name(ent->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Status removeAll(std::string_view path) {
  std::string p = text::clean(path);
  std::string name = text::base(p);
  // A path that is its own directory, or that ends in "." or "..", has no entry to remove and
  // fails with EINVAL.
  if (text::dir(p) == p || name == "." || name == "..") return fail(Error::sys(EINVAL, "remove", path));
  Result<File> parent = open(text::dir(p), O_PATH | O_DIRECTORY);
  // If the parent does not exist, neither does the path, so that counts as already removed.
  if (!parent) return parent.error().isNotFound() ? ok() : Status(fail(parent.error()));
  return removeTreeAt(*parent, name);
}

}  // namespace zorv::fs
