#include "base/fs/regular.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>

namespace zorv::fs {

namespace {

Result<File> openNoWait(std::string_view path, int flags, mode_t mode, bool dirKept) {
  File f = ZORV_TRY(open(path, flags | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY, mode));
  FileInfo info = ZORV_TRY(f.stat());
  if (dirKept && !info.isRegular() && !info.isDir()) {
    return fail("regular file or directory required: " + std::string(path));
  }
  if (!dirKept && !info.isRegular()) return fail("regular file required: " + std::string(path));
  if ((flags & O_NONBLOCK) == 0) {
    int status = ::fcntl(f.fd(), F_GETFL);
    if (status < 0 || ::fcntl(f.fd(), F_SETFL, status & ~O_NONBLOCK) != 0) {
      return fail(Error::sys(errno, "fcntl", path));
    }
  }
  return f;
}

}  // namespace

Result<File> openRegular(std::string_view path, int flags, mode_t mode) {
  return openNoWait(path, flags, mode, false);
}

Result<File> openRegularOrDir(std::string_view path, int flags, mode_t mode) {
  return openNoWait(path, flags, mode, true);
}

}  // namespace zorv::fs
