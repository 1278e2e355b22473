#include "core/lockfile/lockfile.hpp"

#include <fcntl.h>

#include <cerrno>

#include "base/fs/fault.hpp"

namespace zorv::lockfile {

Result<fs::File> CreateLockFile(std::string_view path) {
  // Lock files sit in directories another account may write to (the
  // Runtime's data directory): a planted link must not make root create a
  // file elsewhere, and a planted FIFO must not block the open. Close-on-exec
  // keeps children from inheriting the lock.
  fs::fault::Gate gate(fs::fault::Step::lock, {AT_FDCWD, path});
  if (gate.fails()) return fail(Error::sys(EIO, "open", path));
  fs::File f = ZORV_TRY(fs::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  ZORV_TRY(fs::lockExclusiveNow(f));
  return f;
}

}  // namespace zorv::lockfile
