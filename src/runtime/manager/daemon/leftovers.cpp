#include "runtime/manager/daemon/leftovers.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/fs/dir.hpp"
#include "base/fs/tree.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/supervision/host_control.hpp"

namespace zorv::manager {
namespace {

constexpr std::int64_t kLeftoverAgeSeconds = 3600;

struct LeftoverDirectory {
  std::string path;
  std::vector<std::string_view> prefixes;
};

std::vector<LeftoverDirectory> leftoverDirectories(const Config& config) {
  std::vector<LeftoverDirectory> out = {
      {text::join(config.stateRoot, "cache"), {".upload-", ".package-", ".validated-backup-", ".restore-"}},
      {config.releaseRoot, {".release-", ".state-"}},
      {text::join(config.stateRoot, "data"), {".state-"}},
      {text::join(config.stateRoot, "data/control-receipts"), {".state-"}},
  };
  if (config.hostControl) out.push_back({text::join(hostControlRoot(config), "private"), {".state-"}});
  return out;
}

bool ours(std::string_view name, const std::vector<std::string_view>& prefixes) {
  for (std::string_view p : prefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

void sweepDirectory(const LeftoverDirectory& d, std::int64_t cutoff,
                    const std::function<void(const Error&)>& report) {
  auto dir = fs::openDirectory(d.path);
  if (!dir) {
    // A directory that was never created holds nothing to sweep.
    if (dir.error().sysErrno() != ENOENT) report(dir.error());
    return;
  }
  auto names = fs::readDirNames(*dir);
  if (!names) {
    report(names.error());
    return;
  }
  for (const std::string& name : *names) {
    if (!ours(name, d.prefixes)) continue;
    auto info = fs::lstatAt(*dir, name);
    if (!info) {
      if (info.error().sysErrno() != ENOENT) report(info.error());
      continue;
    }
    // Only what our own writers create: a link, pipe, socket or device under
    // our prefix was put there by someone else and is left alone.
    if (!info->isRegular() && !info->isDir()) continue;
    if (info->mtimeSec >= cutoff) continue;
    if (Status removed = fs::removeTreeAt(*dir, name); !removed) report(removed.error());
  }
}

}  // namespace

void sweepLeftovers(const Config& config, time::Instant now,
                    const std::function<void(const Error&)>& report) {
  const std::int64_t cutoff = now.unixSeconds() - kLeftoverAgeSeconds;
  for (const LeftoverDirectory& d : leftoverDirectories(config)) sweepDirectory(d, cutoff, report);
}

}  // namespace zorv::manager
