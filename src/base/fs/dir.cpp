#include "base/fs/dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/text/paths.hpp"

namespace zorv::fs {

Result<std::vector<std::string>> readDirNames(const File& dir) {
  // fdopendir takes the descriptor over; hand it a duplicate.
  int fd = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(Error::sys(errno, "readdir", dir.name()));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return fail(Error::sys(e, "readdir", dir.name()));
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      int e = errno;
      ::closedir(d);
      if (e != 0) return fail(Error::sys(e, "readdir", dir.name()));
      break;
    }
    std::string_view name(ent->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Status removeAll(std::string_view path) {
  Result<FileInfo> info = lstat(path);
  if (!info) return info.error().isNotFound() ? ok() : Status(fail(info.error()));
  if (info->isDir()) {
    File d = ZORV_TRY(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    std::vector<std::string> names = ZORV_TRY(readDirNames(d));
    d.close();
    for (const std::string& name : names) ZORV_TRY(removeAll(text::join(path, name)));
  }
  Status st = remove(path);
  if (!st && st.error().isNotFound()) return ok();
  return st;
}

}  // namespace zorv::fs
