#include <unistd.h>

#include <cerrno>

#include "base/fs/fs.hpp"
#include "base/fs/symlinks.hpp"
#include "base/fs/tree.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/provision.hpp"
#include "runtime/manager/supervision/host_control.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {
namespace {

Status checkHostTool(const std::string& tool) {
  auto resolved = fs::resolveLinks(tool);
  if (!resolved)
    return fail(
        Error::withCause("required host tool " + tool + ": " + resolved.error().text(), resolved.error()));
  ZORV_TRY(checkTrustedPath(*resolved, true));
  auto info = fs::lstat(*resolved);
  if (!info || !info->isRegular() || (info->mode & 0111) == 0)
    return fail("trusted executable host tools required");
  return ok();
}

// A directory of the Manager's own: an existing one is accepted only when it
// is already protected, then its mode and group are set through the handle
// that was checked.
Status managerDirectory(const std::string& path, mode_t mode, uid_t owner, gid_t group) {
  const auto refused = [] { return fail("protected host-control directory required"); };
  if (auto seen = fs::lstat(path); seen && seen->isSymlink()) return refused();
  fs::File dir =
      ZORV_TRY(fs::makeDirectories(path, {.mode = 0750, .exactMode = false, .owner = std::nullopt}));
  fs::FileInfo info = ZORV_TRY(dir.stat());
  if (info.uid != owner || (info.mode & (S_IWGRP | S_IWOTH)) != 0) return refused();
  ZORV_TRY(dir.chmod(mode));
  return fs::changeOwner(dir, {owner, group});
}

}  // namespace

Status prepareHostControl(uid_t backendUid, gid_t backendGid, const Config& c,
                          const process::Tools& tools) {
  if (!c.hostControl) return ok();
  ZORV_TRY(validateHostControlRoot(c));
  const uid_t self = ::geteuid();
  if (c.production()) {
    if (self != 0 || backendUid == 0 || backendGid == 0) {
      return fail("root Manager and dedicated host-control backend required");
    }
    for (const std::string* tool : tools.hostControlRequired()) ZORV_TRY(checkHostTool(*tool));
  }
  const std::string root = hostControlRoot(c);
  ZORV_TRY(checkTrustedPath(text::dir(root), c.production()));
  const struct {
    std::string_view rel;
    mode_t mode;
  } own[] = {{".", 0750}, {"system", 0750}, {"network", 0750}, {"private", 0700}};
  for (const auto& d : own) ZORV_TRY(managerDirectory(text::join(root, d.rel), d.mode, self, backendGid));
  for (std::string_view rel : {"system/requests", "network/requests", "network/responses"}) {
    ZORV_TRY(userDirectory(text::join(root, rel), backendUid, backendGid));
  }
  return ok();
}

}  // namespace zorv::manager
