/*
 * Checks the uid/gid pair the backend is to run under and applies it to a launch command.
 */
#include "runtime/manager/supervision/backend_account_unix.hpp"

#include <unistd.h>

#include <limits>

#include "base/process/process.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/supervision/process.hpp"

namespace zorv::manager {

Status validateBackendAccount(std::uint32_t uid, std::uint32_t gid, const Config& config) {
  // In development, 0:0 means no account override; production never accepts it.
  if (!config.production() && uid == 0 && gid == 0) return ok();
  constexpr std::uint32_t kInvalid = std::numeric_limits<std::uint32_t>::max();
  // A zero or all-ones id on either side fails, so a half-set pair such as 1000:0 is refused.
  if (uid == 0 || gid == 0 || uid == kInvalid || gid == kInvalid) {
    return fail("complete explicit non-root backend UID/GID required");
  }
  // A non-root Manager always fails in production, and in development it passes only for its own
  // effective uid and gid.
  if (::geteuid() != 0 && (config.production() || uid != ::geteuid() || gid != ::getegid())) {
    return fail("backend identity requires root or the current development account");
  }
  return ok();
}

Status configureProcessAccount(process::Command& cmd, const Config& config, const ProcessOptions& options) {
  if (!options.WindowsRendererSID.empty()) return fail("Windows desktop SID is not a Unix account override");
  ZORV_TRY(validateBackendAccount(options.UID, options.GID, config));
  if (options.UID == 0 && options.GID == 0) return ok();
  // Only root may set the supplementary groups; a development account keeps
  // its own.
  cmd.credential = process::Credential{
      .uid = options.UID, .gid = options.GID, .groups = {}, .noSetGroups = ::geteuid() != 0};
  cmd.ownProcessGroup = true;
  return ok();
}

}  // namespace zorv::manager
