#include "base/fs/regular.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>

namespace zorv::fs {

Result<File> openRegular(std::string_view path, int flags, mode_t mode) {
  File f = ZORV_TRY(open(path, flags | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY, mode));
  FileInfo info = ZORV_TRY(f.stat());
  if (!info.isRegular()) return fail("regular file required: " + std::string(path));
  if ((flags & O_NONBLOCK) == 0) {
    int status = ::fcntl(f.fd(), F_GETFL);
    if (status < 0 || ::fcntl(f.fd(), F_SETFL, status & ~O_NONBLOCK) != 0) {
      return fail(Error::sys(errno, "fcntl", path));
    }
  }
  return f;
}

}  // namespace zorv::fs
