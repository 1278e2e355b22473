// The code root's clean-up once a software operation settled: every release
// directory that nothing names goes, so that old releases do not eat the
// space reserve every later update needs.

#include <cerrno>
#include <set>
#include <string>
#include <string_view>

#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/tree.hpp"
#include "base/text/paths.hpp"
#include "core/managerwire/patterns.hpp"
#include "core/updates/verifier.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/provisioning/provision_linux.hpp"
#include "runtime/manager/software/software.hpp"
#include "runtime/manager/software/software_bootstrap.hpp"
#include "runtime/manager/software/software_paths.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

namespace {

constexpr std::size_t kBootstrapReceiptLimit = 262144;

// The release directory a path beneath the code root lies in, if any.
std::optional<std::string> releaseOf(std::string_view codeRoot, std::string_view path) {
  const std::string prefix = std::string(codeRoot) + "/";
  if (!path.starts_with(prefix)) return std::nullopt;
  path.remove_prefix(prefix.size());
  return std::string(path.substr(0, path.find('/')));
}

// The receipt at path, decoded; none when there is no such file.
template <class Receipt>
Result<std::optional<Receipt>> readReceipt(const std::string& path, std::size_t limit, bool production) {
  auto data = readBoundedFile(path, limit);
  if (!data) {
    if (data.error().isNotFound()) return std::optional<Receipt>();
    return fail(data.error());
  }
  ZORV_TRY(checkTrustedPath(path, production));
  Receipt receipt;
  if (!strictJSON(*data, receipt)) return fail("unreadable receipt naming Manager releases: " + path);
  return std::optional<Receipt>(std::move(receipt));
}

// The executables of every running process, as the kernel names them. A
// process that ends while it is looked at runs nothing any more.
Status addRunning(std::string_view procRoot, std::string_view codeRoot, std::set<std::string>& keep) {
  fs::File proc = ZORV_TRY(fs::openDirectory(procRoot));
  for (const std::string& pid : ZORV_TRY(fs::readDirNames(proc))) {
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto image = fs::readlink(text::join(text::join(procRoot, pid), "exe"));
    if (!image) continue;
    // An image whose file was removed or renamed still names the release
    // it was started from, with this mark.
    std::string_view path = *image;
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
    if (auto name = releaseOf(codeRoot, path)) keep.insert(*name);
  }
  return ok();
}

// Every release directory something may still run or return to.
Result<std::set<std::string>> namedReleases(const SoftwareUpdater& u, const SoftwareState& state) {
  const SoftwarePaths& p = *u.paths;
  std::set<std::string> keep = {state.current.name};
  if (state.previous) keep.insert(state.previous->name);
  if (state.pending) keep.insert({state.pending->before.name, state.pending->candidate.name});
  const bool production = u.Config.production();
  auto bootstrap = ZORV_TRY(readReceipt<softwareBootstrapReceipt>(bootstrapReceiptPath(u.Config.stateRoot),
                                                                  kBootstrapReceiptLimit, production));
  if (bootstrap) keep.insert({bootstrap->before.name, bootstrap->candidate.name});
  auto installer =
      ZORV_TRY(readReceipt<provisionReceipt>(p.provisionReceipt, kProvisionReceiptLimit, production));
  if (installer && installer->phase != kPhaseComplete) {
    keep.insert(installer->version + "-" + installer->binarySha256.substr(0, 16));
  }
  for (const std::string* alias : {&p.controlAlias, &p.commandAlias, &p.daemonAlias}) {
    auto target = fs::readlink(*alias);
    if (!target) {
      if (target.error().isNotFound()) continue;
      return fail(target.error());
    }
    if (auto name = releaseOf(u.CodeRoot, *target)) keep.insert(*name);
  }
  if (auto name = releaseOf(u.CodeRoot, u.recoveryExecutable())) keep.insert(*name);
  ZORV_TRY(addRunning(p.procRoot, u.CodeRoot, keep));
  return keep;
}

}  // namespace

Status pruneSoftwareReleases(const SoftwareUpdater& u, const SoftwareState& state) {
  fs::File root = ZORV_TRY(fs::openDirectory(u.CodeRoot));
  const std::vector<std::string> names = ZORV_TRY(fs::readDirNames(root));
  // What an earlier prune or restaging set aside and did not finish
  // removing: nothing can name it.
  for (const std::string& name : names) {
    if (name.starts_with(updates::kSetAsidePrefix)) ZORV_TRY(fs::removeTreeAt(root, name));
  }
  const std::set<std::string> keep = ZORV_TRY(namedReleases(u, state));
  for (const std::string& name : names) {
    if (keep.contains(name) || !managerwire::identifierPattern.matches(name)) continue;
    // Only directories staging made; anything else was put there by
    // someone else and is left alone.
    auto info = fs::lstatAt(root, name);
    if (!info) {
      if (info.error().sysErrno() == ENOENT) continue;
      return fail(info.error());
    }
    if (!info->isDir()) continue;
    ZORV_TRY(updates::removeRelease(u.CodeRoot, name));
  }
  return ok();
}

}  // namespace zorv::manager
