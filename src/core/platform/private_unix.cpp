/*
 * Accepts an open handle only if its stat shows the wanted kind, the effective user as owner, and
 * no group or other bit.
 */
#include "core/platform/private_unix.hpp"

#include <unistd.h>

#include "base/fs/fs.hpp"

namespace zorv::platform {

Status checkPrivateHandle(const fs::File& f, bool wantDir) {
  fs::FileInfo info = ZORV_TRY(f.stat());
  bool kindOk = wantDir ? info.isDir() : info.isRegular();
  if (!kindOk || (info.mode & 0077) != 0 || info.uid != ::geteuid()) {
    return fail("current-user-only private file/directory required");
  }
  return ok();
}

}  // namespace zorv::platform
