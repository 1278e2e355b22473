#include "runtime/manager/provisioning/provision.hpp"

#include <string>

#include "base/fs/fs.hpp"
#include "base/fs/tree.hpp"
#include "base/text/paths.hpp"

namespace zorv::manager {
namespace {

// Made beneath the parent's descriptor and given to uid and gid through its
// own: whoever can write the parent cannot redirect the change of owner.
Status mkdirOwned(std::string_view path, uid_t uid, gid_t gid) {
  std::string cleaned = text::clean(path);
  Result<fs::File> parent = fs::openDirectoryPath(text::dir(cleaned));
  // A parent that cannot be had is the create's own failure.
  if (!parent) return fail(Error::sys(parent.error().sysErrno(), "mkdir", path));
  ZORV_TRY(fs::makeDirectoryAt(*parent, text::base(cleaned),
                               {.mode = 0700, .exactMode = true, .owner = fs::Owner{uid, gid}}));
  return ok();
}

}  // namespace

Status userDirectory(std::string_view path, uid_t uid, gid_t gid) {
  auto info = fs::lstat(path);
  if (!info && info.error().isNotFound()) {
    ZORV_TRY(mkdirOwned(path, uid, gid));
    info = fs::lstat(path);
  }
  if (!info) return fail(info.error());
  if (!info->isDir() || info->uid != uid || (info->mode & 0077) != 0) {
    return fail("private enrolled user directory required: " + std::string(path));
  }
  return ok();
}

}  // namespace zorv::manager
