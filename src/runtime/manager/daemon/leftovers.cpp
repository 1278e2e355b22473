#include "runtime/manager/daemon/leftovers.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/fs/dir.hpp"
#include "base/fs/tree.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/software/software.hpp"
#include "runtime/manager/software/software_project.hpp"
#include "runtime/manager/supervision/host_control.hpp"

namespace zorv::manager {
namespace {

constexpr std::int64_t kLeftoverAgeSeconds = 3600;

// A prefix whose every writer holds the single-instance lock, which the
// sweeping daemon holds, cannot belong to anything still running and goes at
// any age: the upload copy is made only by an install inside the daemon.
// The others wait an hour, since `verify` and `stage` make their ".package-"
// and ".release-" directories beside a running daemon, and durable writes
// and backup checks happen outside it too. A compatibility probe of a
// software operation keeps its workspace only while its child runs, at most
// a few seconds, so an hour spares a running probe too. A Manager update
// stages in its own process beside the daemon (a download copy and a
// self-test workspace in the software cache, a new release directory in the
// Manager release root), and no stage runs for an hour either.
struct LeftoverPrefix {
  std::string_view name;
  bool anyAge = false;
};

struct LeftoverDirectory {
  std::string path;
  std::vector<LeftoverPrefix> prefixes;
  // Beneath another swept directory, whose row reports that one's fault.
  bool nested = false;
};

std::vector<LeftoverDirectory> leftoverDirectories(const Config& config, const SoftwarePaths& paths) {
  std::vector<LeftoverDirectory> out = {
      {text::join(config.stateRoot, "cache"),
       {{".upload-", true},
        {".package-"},
        {".validated-backup-"},
        {".restore-"},
        {kProbeWorkspacePrefixes[0]},
        {kProbeWorkspacePrefixes[1]},
        {kProbeWorkspacePrefixes[2]}}},
      {config.releaseRoot, {{".release-"}, {".state-"}}},
      {text::join(config.stateRoot, "data"), {{".state-"}}},
      {text::join(config.stateRoot, "data/control-receipts"), {{".state-"}}},
      {softwareCachePath(config.stateRoot), {{".download-"}, {".manager-self-test-"}}, true},
  };
  if (fixedProductionInstallation(config, paths)) out.push_back({paths.codeRoot, {{".new-"}}});
  if (config.hostControl) out.push_back({text::join(hostControlRoot(config), "private"), {{".state-"}}});
  return out;
}

const LeftoverPrefix* ours(std::string_view name, const std::vector<LeftoverPrefix>& prefixes) {
  for (const LeftoverPrefix& p : prefixes) {
    if (name.starts_with(p.name)) return &p;
  }
  return nullptr;
}

void sweepDirectory(const LeftoverDirectory& d, std::int64_t cutoff,
                    const std::function<void(const Error&)>& report) {
  auto dir = fs::openDirectory(d.path);
  if (!dir) {
    // A directory that was never created holds nothing to sweep.
    const int err = dir.error().sysErrno();
    if (err != ENOENT && !(d.nested && err == ENOTDIR)) report(dir.error());
    return;
  }
  auto names = fs::readDirNames(*dir);
  if (!names) {
    report(names.error());
    return;
  }
  for (const std::string& name : *names) {
    const LeftoverPrefix* prefix = ours(name, d.prefixes);
    if (prefix == nullptr) continue;
    auto info = fs::lstatAt(*dir, name);
    if (!info) {
      if (info.error().sysErrno() != ENOENT) report(info.error());
      continue;
    }
    // Only what our own writers create: a link, pipe, socket or device under
    // our prefix was put there by someone else and is left alone.
    if (!info->isRegular() && !info->isDir()) continue;
    if (!prefix->anyAge && info->mtimeSec >= cutoff) continue;
    if (Status removed = fs::removeTreeAt(*dir, name); !removed) report(removed.error());
  }
}

}  // namespace

void sweepLeftovers(const Config& config, time::Instant now, const std::function<void(const Error&)>& report,
                    const SoftwarePaths& paths) {
  const std::int64_t cutoff = now.unixSeconds() - kLeftoverAgeSeconds;
  for (const LeftoverDirectory& d : leftoverDirectories(config, paths)) sweepDirectory(d, cutoff, report);
}

}  // namespace zorv::manager
