#include "base/fs/regular.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <utility>

namespace zorv::fs {

namespace {

constexpr int kNoSurprise = O_NONBLOCK | O_NOFOLLOW | O_NOCTTY;

Result<File> requireRegular(File f, std::string_view path, int flags) {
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

}  // namespace

Result<File> openRegular(std::string_view path, int flags, mode_t mode) {
  File f = ZORV_TRY(open(path, flags | kNoSurprise, mode));
  return requireRegular(std::move(f), path, flags);
}

Result<File> openRegular(const Root& root, std::string_view name, int flags, mode_t mode) {
  File f = ZORV_TRY(root.openFile(name, flags | kNoSurprise, mode));
  return requireRegular(std::move(f), name, flags);
}

}  // namespace zorv::fs
