/*
 * Opens a name with flags that stop a planted fifo, terminal or final link from blocking or
 * redirecting the open. It then checks with fstat that the handle is of an allowed kind, and
 * restores blocking mode. All three entry points share requireKind.
 */
#include "base/fs/regular.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <utility>

namespace zorv::fs {

namespace {

constexpr int kNoSurprise = O_NONBLOCK | O_NOFOLLOW | O_NOCTTY;

// The opened entry must be a regular file (or, when dirKept, a directory);
// O_NONBLOCK is cleared again unless the caller asked for it.
Result<File> requireKind(File f, std::string_view path, int flags, bool dirKept) {
  // The opened handle is checked, not the name, so the kind tested is the one actually opened.
  FileInfo info = ZORV_TRY(f.stat());
  if (dirKept && !info.isRegular() && !info.isDir()) {
    return fail("regular file or directory required: " + std::string(path));
  }
  if (!dirKept && !info.isRegular()) return fail("regular file required: " + std::string(path));
  // Tests the caller's flags, not the file's, because kNoSurprise always added O_NONBLOCK.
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
  return requireKind(std::move(f), path, flags, false);
}

Result<File> openRegular(const Root& root, std::string_view name, int flags, mode_t mode) {
  File f = ZORV_TRY(root.openFile(name, flags | kNoSurprise, mode));
  return requireKind(std::move(f), name, flags, false);
}

Result<File> openRegularOrDir(std::string_view path, int flags, mode_t mode) {
  File f = ZORV_TRY(open(path, flags | kNoSurprise, mode));
  return requireKind(std::move(f), path, flags, true);
}

}  // namespace zorv::fs
