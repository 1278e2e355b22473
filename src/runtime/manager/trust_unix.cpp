/*
 * checkTrustedPath lstats the path and then each parent up to the root, applying checkTrustedEntry
 * to each. checkPrivateSettingsHandle judges an already open file by its type and permission bits.
 */
#include "runtime/manager/trust_unix.hpp"

#include <sys/stat.h>

#include <string>

#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"

namespace zorv::manager {

Status checkTrustedPath(std::string_view path, bool production) {
  std::string current(path);
  for (;;) {
    fs::FileInfo info = ZORV_TRY(fs::lstat(current));
    ZORV_TRY(checkTrustedEntry(info, production));
    std::string parent = text::dir(current);
    // text::dir returning its input marks the top of the walk; every entry up to there has passed.
    if (parent == current) return ok();
    current = std::move(parent);
  }
}

Status checkTrustedEntry(const fs::FileInfo& info, bool production) {
  if (info.isSymlink()) return fail("symlink in manager trusted path");
  // Outside production, only the symlink rule applies.
  if (production && (info.uid != 0 || (info.mode & (S_IWGRP | S_IWOTH)) != 0)) {
    return fail("production manager config/code/state path is not root protected");
  }
  return ok();
}

Status checkPrivateSettingsHandle(const fs::File& f) {
  fs::FileInfo info = ZORV_TRY(f.stat());
  if (!info.isRegular() || (info.mode & 0077) != 0) return fail("owner-only private settings required");
  return ok();
}

}  // namespace zorv::manager
