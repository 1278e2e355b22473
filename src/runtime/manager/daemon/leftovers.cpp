#include "runtime/manager/daemon/leftovers.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/encoding/encoding.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/tree.hpp"
#include "base/text/paths.hpp"
#include "core/presentation/store.hpp"
#include "runtime/manager/compiled/compiled_transfer.hpp"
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
//
// The compiled workspaces and transfer directories go at any age too: only
// the daemon's "presentation" actions make them, under the activation lock,
// and none runs before this sweep. Left behind, they would block every later
// "prepare" and "stage" for good. So would a durable writer's temporary in
// the release root, which goes at any age as well: the documents there (the
// launch and presentation pointers, the signing trust, the project
// admissions, the Viewer's close request) are written only by the daemon and
// by the offline commands that hold the single-instance lock; the Viewer
// only reads them, and `stage` beside a running daemon makes ".release-"
// directories alone.
struct LeftoverPrefix {
  std::string_view name;
  bool anyAge = false;
  // A name under the prefix that is not a leftover.
  std::string_view keep = {};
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
      {config.releaseRoot,
       {{".release-"},
        {".state-", true},
        {".compiled-payload-", true},
        // Retention's own directory of collected releases shares the prefix.
        {".compiled-", true, ".compiled-garbage-v1"}}},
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
    if (name.starts_with(p.name)) return name == p.keep ? nullptr : &p;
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

// A transfer directory that never received its state.json is a "prepare"
// that did not finish; in a complete one only the durable writer's
// temporary files are left over. Only canonical transfer names are ours.
void sweepTransfers(const Config& config, const std::function<void(const Error&)>& report) {
  auto root = fs::openDirectory(presentationTransfersRoot(config));
  if (!root) {
    if (root.error().sysErrno() != ENOENT) report(root.error());
    return;
  }
  auto names = fs::readDirNames(*root);
  if (!names) return report(names.error());
  for (const std::string& name : *names) {
    auto info = fs::lstatAt(*root, name);
    if (!info || !info->isDir() || !encoding::isCanonicalUuid(name)) continue;
    auto opened = fs::openAt(root->fd(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!opened) continue;
    const fs::File transfer(opened->release(), text::join(root->name(), name));
    auto state = fs::lstatAt(transfer, "state.json");
    if (!state && state.error().sysErrno() == ENOENT) {
      if (Status removed = fs::removeTreeAt(*root, name); !removed) report(removed.error());
      continue;
    }
    sweepDirectory({transfer.name(), {{".state-", true}}}, 0, report);
  }
}

}  // namespace

void sweepLeftovers(const Config& config, time::Instant now, const std::function<void(const Error&)>& report,
                    const SoftwarePaths& paths) {
  const std::int64_t cutoff = now.unixSeconds() - kLeftoverAgeSeconds;
  for (const LeftoverDirectory& d : leftoverDirectories(config, paths)) sweepDirectory(d, cutoff, report);
  sweepTransfers(config, report);
}

Status sweepCompiledIncoming(const Context& ctx, const Config& config) {
  const std::string root = compiledStoreRoot(config);
  Result<fs::FileInfo> info = fs::lstat(root);
  if (!info) {
    const int e = info.error().sysErrno();
    return e == ENOENT || e == ENOTDIR ? ok() : fail(info.error());
  }
  const presentation::Store store{.root = root, .maxBytes = kCompiledStoreCapacity};
  return store.SweepIncoming(ctx);
}

}  // namespace zorv::manager
