/*
 * Builds and operates the host-control tree on Linux. prepareHostControl validates the root, in
 * production demands a root Manager, non-root backend ids and trusted host tools, and only then
 * creates the Manager-owned directories followed by the backend-owned request and response
 * directories. HostControlQueue reaches every file through its open fs::Root: it reads backend
 * request files after checking the opened handle, and publishes each response by writing a hidden
 * pending file and renaming it, so only a complete response appears under its final name.
 * networkStateLoader and networkStateSaver wrap the private network state file as closures for the
 * network executor.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/encoding/encoding.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/symlinks.hpp"
#include "base/fs/tree.hpp"
#include "base/text/paths.hpp"
#include "core/wirepatterns/patterns.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/provisioning/provision.hpp"
#include "runtime/manager/supervision/host_control.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {
namespace {

// Links are resolved first so the trust check and the lstat judge the final target: a dangling
// link fails here with the missing target's path, and a link to a group-writable file fails in
// checkTrustedPath.
Status checkHostTool(const std::string& tool) {
  auto resolved = fs::resolveLinks(tool);
  if (!resolved)
    return fail(
        Error::withCause("required host tool " + tool + ": " + resolved.error().text(), resolved.error()));
  ZORV_TRY(checkTrustedPath(*resolved, true));
  auto info = fs::lstat(*resolved);
  // Mask 0111 is any execute bit for owner, group or other; a directory at the tool path fails
  // isRegular.
  if (!info || !info->isRegular() || (info->mode & 0111) == 0)
    return fail("trusted executable host tools required");
  return ok();
}

// A directory of the Manager's own: an existing one is accepted only when it
// is already protected, then its mode and group are set through the handle
// that was checked.
Status managerDirectory(const std::string& path, mode_t mode, uid_t owner, gid_t group) {
  const auto refused = [] { return fail("protected host-control directory required"); };
  // A link at the path is refused before makeDirectories could follow it.
  if (auto seen = fs::lstat(path); seen && seen->isSymlink()) return refused();
  // exactMode false leaves an existing directory's mode alone, so the check below sees it as it
  // was.
  fs::File dir =
      ZORV_TRY(fs::makeDirectories(path, {.mode = 0750, .exactMode = false, .owner = std::nullopt}));
  fs::FileInfo info = ZORV_TRY(dir.stat());
  // Owner must be the Manager's own uid and nobody but the owner may write; because chmod and
  // chown come only after this, a refused directory is left unchanged.
  if (info.uid != owner || (info.mode & (S_IWGRP | S_IWOTH)) != 0) return refused();
  ZORV_TRY(dir.chmod(mode));
  // The group becomes the backend's, so with mode 0750 the backend can enter but not write.
  return fs::changeOwner(dir, {owner, group});
}

}  // namespace

Status prepareHostControl(uid_t backendUid, gid_t backendGid, const Config& c, const process::Tools& tools) {
  // With host control off nothing is checked or created.
  if (!c.hostControl) return ok();
  ZORV_TRY(validateHostControlRoot(c));
  const uid_t self = ::geteuid();
  if (c.production()) {
    // Backend ids of 0 are refused so the backend never runs as root.
    if (self != 0 || backendUid == 0 || backendGid == 0) {
      return fail("root Manager and dedicated host-control backend required");
    }
    // Every tool is checked before anything is created, so a failing tool leaves no tree behind.
    for (const std::string* tool : tools.hostControlRequired()) ZORV_TRY(checkHostTool(*tool));
  }
  const std::string root = hostControlRoot(c);
  // The root's parent is judged for trust; in development a world-writable parent is accepted.
  ZORV_TRY(checkTrustedPath(text::dir(root), c.production()));
  const struct {
    std::string_view rel;
    mode_t mode;
  } own[] = {{".", 0750}, {"system", 0750}, {"network", 0750}, {"private", 0700}};
  for (const auto& d : own) ZORV_TRY(managerDirectory(text::join(root, d.rel), d.mode, self, backendGid));
  // These come last because their parents must already exist with Manager ownership.
  for (std::string_view rel : {"system/requests", "network/requests", "network/responses"}) {
    ZORV_TRY(userDirectory(text::join(root, rel), backendUid, backendGid));
  }
  return ok();
}

Result<std::string> HostControlQueue::readRequest(std::string_view rel) const {
  // Non-blocking: a named pipe planted as a request must not stall the worker.
  fs::File f = ZORV_TRY(root.openFile(rel, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
  // The stat is taken on the opened handle, so the checks hold for the very file that is read.
  auto info = f.stat();
  // Accepts 1 to 65536 bytes; nlink must be 1 so a hard link kept elsewhere is refused, and the
  // mode must be exactly 0600.
  if (!info || !info->isRegular() || info->size < 1 || info->size > kHostRequestLimit ||
      info->uid != backendUid || info->gid != backendGid || info->nlink != 1 || info->perm() != 0600) {
    return fail("private bounded backend host request required");
  }
  // One byte past the limit is requested so a file that grew after the stat is caught.
  auto bytes = f.readAtMost(kHostRequestLimit + 1);
  if (!bytes || bytes->size() > kHostRequestLimit) return fail("invalid host request size");
  return std::move(*bytes);
}

Status HostControlQueue::writeResponse(std::string_view requestId, const std::optional<json::Value>& result,
                                       const std::optional<Error>& err) const {
  // The name is built from the id: only the accepted UUID forms may shape it.
  if (!wirepatterns::validUUID(requestId)) return fail("invalid host-control request");
  // On error the result is dropped, so a result is never written beside an error.
  HostQueueResponse response{
      .version = 1,
      .requestId = std::string(requestId),
      .success = !err,
      .result = err ? std::nullopt : result,
      .error = std::nullopt,
      .completedAt = now().toUtc(),
  };
  if (err) {
    // findHostError looks for a host-control error anywhere in the wrapped or joined chain; if
    // none is found the generic code and message are used instead.
    response.error = hostcontrol::findHostError(*err).value_or(hostcontrol::Error{
        "network_control_failed", "Operazione host non riuscita; consultare i log del Manager"});
  }
  std::string bytes = json::encode(response);
  // The bound applies to the encoded bytes, envelope included.
  if (bytes.size() > kHostResponseLimit) return fail("host response exceeds bound");

  // The pending name is a hidden file with a fresh UUID, and createExclusive fails rather than
  // reuse an existing file.
  const std::string pending = "network/responses/." + encoding::newUuid() + ".pending";
  fs::File f = ZORV_TRY(root.createExclusive(pending, 0600));
  std::vector<Error> failures;
  // Every step is attempted and failures are collected, so close runs even after a failed write.
  if (auto st = f.write(bytes); !st) failures.push_back(st.error());
  if (auto st = f.sync(); !st) failures.push_back(st.error());
  if (auto st = f.chown(backendUid, backendGid); !st) failures.push_back(st.error());
  if (auto st = f.close(); !st) failures.push_back(st.error());
  // The rename replaces any earlier response with the same id.
  Status published = failures.empty()
                         ? root.rename(pending, "network/responses/" + std::string(requestId) + ".response")
                         : Status(fail(join(std::move(failures))));
  // After any failure the pending file is removed; a failed removal is ignored and the original
  // failure returned.
  if (!published) (void)root.remove(pending);
  return published;
}

std::string networkStatePath(const Config& config) {
  return text::join(hostControlRoot(config), "private/network.json");
}

hostcontrol::LoadState networkStateLoader(std::string path, bool production) {
  return [path = std::move(path), production]() -> Result<hostcontrol::NetworkState> {
    auto bytes = readBoundedFile(path, hostcontrol::kNetworkStateLimit);
    // Only a missing file yields the empty state; every other read error is returned.
    if (!bytes && bytes.error().isNotFound()) return hostcontrol::NetworkState{};
    std::string doc = ZORV_TRY(std::move(bytes));
    // Trust is judged after the read, so a missing file gives the empty state even under an
    // untrusted directory.
    ZORV_TRY(checkTrustedPath(path, production));
    hostcontrol::NetworkState state;
    // Strict decoding rejects unknown members of the transaction.
    ZORV_TRY(strictJSON(doc, state));
    ZORV_TRY(state.Validate());
    return state;
  };
}

hostcontrol::SaveState networkStateSaver(std::string path) {
  return [path = std::move(path)](const hostcontrol::NetworkState& state) {
    // Written atomically with mode 0600 and the same size bound the loader enforces.
    return atomicJSON(path, state, 0600, hostcontrol::kNetworkStateLimit);
  };
}

}  // namespace zorv::manager
