#include "runtime/manager/provision.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "base/fs/fs.hpp"
#include "base/fs/tree.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {
namespace {

constexpr std::uint64_t kPrivateSettingsLimit = 65536;

bool boundedRegular(const fs::FileInfo& info) {
  return info.isRegular() && info.size >= 1 && info.size <= kPrivateSettingsLimit;
}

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

Result<PrivateSettings> ReadPrivateSettings(std::string_view path) {
  const auto refused = [] { return fail("owner-only private settings required"); };
  fs::FileInfo info = ZORV_TRY(fs::lstat(path));
  if (!boundedRegular(info)) return refused();
  // Checked and read through one handle, so that an entry swapped in after
  // the lstat is refused rather than followed.
  auto opened = fs::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!opened) {
    if (opened.error().sysErrno() == ELOOP) return refused();
    return fail(opened.error());
  }
  fs::FileInfo handle = ZORV_TRY(opened->stat());
  if (!boundedRegular(handle)) return refused();
  ZORV_TRY(checkPrivateSettingsHandle(*opened));
  std::string data = ZORV_TRY(opened->readAtMost(kPrivateSettingsLimit + 1));
  PrivateSettings settings;
  if (data.size() > kPrivateSettingsLimit || !strictJSON(data, settings)) {
    return fail("strict bounded private settings required");
  }
  return settings;
}

}  // namespace zorv::manager
