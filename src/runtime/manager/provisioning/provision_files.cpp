/*
 * Derives the seven texts a first installation writes from a provisioning request and three
 * accounts. LinuxProvisionFiles validates the request, checks the accounts, builds and validates
 * the enrollment Config, then derives the private settings, viewer enrollment, systemd unit,
 * sudoers rule, desktop entry and tmpfiles fragment. The steps must run in that order, because the
 * private settings and the viewer read from the finished config. Any step's error is returned at
 * once and no ProvisionFiles is produced.
 */
#include "runtime/manager/provisioning/provision_files.hpp"

#include <fmt/format.h>

#include "base/text/paths.hpp"
#include "runtime/manager/provisioning/provision_request.hpp"
#include "runtime/manager/sudoers_rule.hpp"
#include "runtime/manager/supervision/desktop.hpp"
#include "runtime/manager/supervision/host_control.hpp"
#include "runtime/manager/systemd.hpp"

namespace zorv::manager {
namespace {

// The largest 32-bit id; it is refused as an identity, just as 0 is.
constexpr std::uint32_t kNoId = 4294967295U;

// The home must be absolute, already canonical and not "/", and must hold no CR, LF or NUL. The
// explicit length 3 keeps the NUL in the search set. For example, "/home/ops/" cleans to
// "/home/ops" and so is refused.
bool cleanHome(std::string_view home) {
  return text::isAbs(home) && text::clean(home) == home && home != "/" &&
         home.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Names, homes and uid separation are checked before the root and all-ones identities, so an input
// with both kinds of fault gets the first message. Only the operator's home is checked here; the
// renderer's home is not.
Status checkAccounts(const ProvisionRequest& r, const SystemAccount& backend, const SystemAccount& op,
                     const SystemAccount& renderer, const SoftwarePaths& paths) {
  if (backend.name != kBackendAccount || backend.home != backendHome(paths) || op.name != r.operatorAccount ||
      renderer.name != r.renderer || op.uid == backend.uid || renderer.uid == backend.uid ||
      !cleanHome(op.home)) {
    return fail("enrolled dedicated backend and existing operator/desktop accounts required");
  }
  for (const SystemAccount* a : {&backend, &op, &renderer}) {
    if (a->uid == 0 || a->uid == kNoId || a->gid == 0 || a->gid == kNoId) {
      return fail("non-root account identities required");
    }
  }
  return ok();
}

// The inbox is joined below the operator's home, e.g. "/home/ops" gives
// "/home/ops/.local/share/zorv-runtime/inbox". Host control is always switched on.
Config enrollmentOf(const ProvisionRequest& r, const SystemAccount& op, std::string_view platform,
                    const SoftwarePaths& paths) {
  Config c;
  c.formatVersion = 1;
  c.mode = "production";
  c.identity = Identity{.projectId = r.projectId, .profileId = r.profileId};
  c.stateRoot = paths.stateRoot;
  c.releaseRoot = paths.releaseRoot;
  c.runtimeDataRoot = paths.runtimeDataRoot;
  c.inbox = text::join(op.home, kOperatorInbox);
  c.platform = std::string(platform);
  c.trustedKeys = r.trustedKeys;
  c.backendProtocols = r.backendProtocols;
  c.nativeProtocols = r.nativeProtocols;
  c.backupDays = kProvisionBackupDays;
  c.operatorUid = op.uid;
  c.hostControl = true;
  return c;
}

// The environment holds the auth secret and exactly one database key: the MySQL runtime URL when
// mysql is set, otherwise the SQLite file below runtimeDataRoot. If bindHostControlEnvironment
// fails, its error is returned unchanged.
Result<PrivateSettings> privateSettingsOf(const ProvisionRequest& r, const Config& config,
                                          const SystemAccount& backend, const SystemAccount& renderer,
                                          const SoftwarePaths& paths) {
  BackendEnvironment env{{"ZORV_GO_AUTH_SECRET", r.authSecret}};
  if (r.mysql) {
    env["ZORV_GO_DATABASE_URL"] = r.mysql->runtimeUrl;
  } else {
    env["ZORV_GO_SQLITE_FILE"] = text::join(paths.runtimeDataRoot, "data/archive.sqlite");
  }
  ZORV_TRY(bindHostControlEnvironment(env, config));
  PrivateSettings p;
  p.port = r.port;
  p.environment = std::move(env);
  p.backupPassphrase = r.backupPassphrase;
  // Without MySQL the admin URL keeps its default, which the tests expect to be empty.
  if (r.mysql) p.mysqlAdminUrl = r.mysql->adminUrl;
  p.uid = backend.uid;
  p.gid = backend.gid;
  p.nativeSocketDirectory = paths.nativeSocketDirectory;
  p.rendererUid = renderer.uid;
  p.rendererGid = renderer.gid;
  return p;
}

ViewerEnrollment viewerOf(const Config& c, const SystemAccount& backend, const SystemAccount& renderer,
                          json::Int port, const SoftwarePaths& paths) {
  ViewerEnrollment v;
  v.formatVersion = 1;
  v.mode = c.mode;
  v.platform = c.platform;
  v.projectId = c.identity.projectId;
  v.profileId = c.identity.profileId;
  v.releaseRoot = c.releaseRoot;
  v.trustedKeys = c.trustedKeys;
  v.backendProtocols = c.backendProtocols;
  v.nativeProtocols = c.nativeProtocols;
  v.backendUid = backend.uid;
  v.rendererUid = renderer.uid;
  v.nativeSocketDirectory = paths.nativeSocketDirectory;
  v.webUrl = fmt::format("http://127.0.0.1:{}", port);
  return v;
}

}  // namespace

std::string backendHome(const SoftwarePaths& paths) { return text::join(paths.runtimeDataRoot, "home"); }

Result<ProvisionFiles> LinuxProvisionFiles(const ProvisionRequest& request, const SystemAccount& backend,
                                           const SystemAccount& operatorAccount,
                                           const SystemAccount& renderer, std::string_view platform,
                                           std::string_view executable, const SoftwarePaths& paths) {
  // The request is validated here again, before any account check, so an invalid request is
  // reported even when the accounts are also wrong.
  ZORV_TRY(Validate(request));
  ZORV_TRY(checkAccounts(request, backend, operatorAccount, renderer, paths));
  ProvisionFiles files;
  files.config = enrollmentOf(request, operatorAccount, platform, paths);
  ZORV_TRY(Validate(files.config));
  files.privateSettings = ZORV_TRY(privateSettingsOf(request, files.config, backend, renderer, paths));
  files.viewer = viewerOf(files.config, backend, renderer, request.port, paths);
  // No recovery executable: the initial installation has no recovery unit
  // to require and no boot check to run after start.
  files.unit = ZORV_TRY(SystemdUnit(files.config, executable, paths.enrollment, paths.privateSettings,
                                    paths.nativeSocketDirectory, ""));
  files.sudoers = ZORV_TRY(SudoersRule(request.operatorAccount));
  files.desktop =
      ZORV_TRY(DesktopEntry(executable, paths.viewerEnrollment, text::join(renderer.home, kViewerState)));
  // The run directory is root-owned 0755. The native socket directory is 2710, owned by the
  // backend uid with the renderer's group. The setgid bit passes that group on to new entries, and
  // the group may only traverse.
  files.tmpfiles = fmt::format("d {} 0755 root root -\nd {} 2710 {} {} -\n", paths.runDirectory,
                               paths.nativeSocketDirectory, backend.uid, renderer.gid);
  return files;
}

}  // namespace zorv::manager
