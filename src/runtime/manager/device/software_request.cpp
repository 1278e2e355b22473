#include "runtime/manager/device/software_request.hpp"

#include <unistd.h>

#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/json.hpp"

namespace zorv::manager {

namespace {

DeviceAnswer refused(Error error) { return DeviceAnswer{.status = fail(std::move(error))}; }

// Only a path that says exactly where it points: absolute, without "..",
// "." or doubled separators, so that what the administrator reviewed is what
// is read.
bool explicitPath(std::string_view path) {
  return !path.empty() && path.front() == '/' && text::clean(path) == path;
}

// The file is judged before it is read: a link, a file others may read or
// write, or one of a third account never reaches the decoder.
Status ownerOnlyRequest(std::string_view path, const Config& config) {
  auto info = fs::lstat(path);
  if (!info || !info->isRegular() || (info->perm() & 0077) != 0) {
    return fail("owner-only software request required");
  }
  if (info->uid != 0 && info->uid != config.operatorUid)
    return fail("software request belongs to another account");
  return ok();
}

}  // namespace

DeviceAnswer softwareRequest(const Context& ctx, std::string_view requestPath,
                             const SoftwareRequestHost& host) {
  if (host.effectiveUid != 0 || !explicitPath(requestPath)) {
    return refused(Error::msg("explicit privileged software request required"));
  }
  Result<Config> config = LoadConfig(host.enrollmentPath);
  if (!config) return refused(config.error());
  if (Status owned = ownerOnlyRequest(requestPath, *config); !owned) return refused(owned.error());
  Result<std::string> bytes = readBoundedFile(requestPath, kMaxDeviceRequestBytes);
  if (!bytes) return refused(bytes.error());
  Result<managerwire::ManagerRequest> request = DecodeDeviceRequest(*bytes);
  if (!request) return refused(request.error());
  if (!request->operation.starts_with("software-")) {
    return refused(Error::msg("only Manager software operations are accepted"));
  }
  return ProxyDeviceRequest(ctx, config->operatorUid, *config, *request, host.software);
}

DeviceAnswer SoftwareRequestLinux(const Context& ctx, std::string_view requestPath) {
  return softwareRequest(ctx, requestPath, SoftwareRequestHost{.effectiveUid = ::geteuid()});
}

}  // namespace zorv::manager
