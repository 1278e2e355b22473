#include "runtime/manager/provisioning/provision_linux.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/temp_file.hpp"
#include "base/fs/tree.hpp"
#include "base/io/reader.hpp"
#include "base/text/paths.hpp"
#include "core/lockfile/lockfile.hpp"
#include "core/platform/config.hpp"
#include "core/remoteweb/state.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/control.hpp"
#include "runtime/manager/directories.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/provisioning/provision.hpp"
#include "runtime/manager/provisioning/provision_remote_web.hpp"
#include "runtime/manager/provisioning/provision_request.hpp"
#include "runtime/manager/provisioning/sudoers_linux.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/state/initial_owner.hpp"
#include "runtime/manager/supervision/host_control.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {
namespace {

constexpr std::string_view kPlatform = "linux-amd64";
// The prefix of the temporaries of the receipt's durable writer.
constexpr std::string_view kReceiptTemporaryPrefix = ".state-";
constexpr std::size_t kExecutableLimit = 134217728;
// The host's password file is read whole; this only keeps a mistaken path
// from being read without end.
constexpr std::size_t kPasswdLimit = 16 << 20;

// What the checks before the first write established.
struct Checked {
  ProvisionRequest request{};
  SystemAccount operatorAccount{};
  SystemAccount renderer{};
  // Kept open to the end: the copy is taken from the file that was hashed.
  fs::File executable{};
  std::string binarySha256{};
  std::string requestSha256{};
  std::optional<provisionReceipt> receipt{};
};

struct RequestFile {
  std::string bytes;
  fs::FileInfo info;
};

Status checkHost(std::string_view version, const ProvisionHost& host) {
  if (::geteuid() != 0 || !versionPattern.matches(version)) {
    return fail("explicit privileged Linux installer required");
  }
  if (!fs::stat(host.paths->systemdRuntimeDirectory)) return fail("running systemd host required");
  const process::Tools& t = host.tools;
  for (const std::string* tool : {&t.systemctl, &t.systemdTmpfiles, &t.visudo, &t.useradd, &t.nologin}) {
    ZORV_TRY(checkTrustedPath(*tool, true));
  }
  return ok();
}

// One handle, opened without following a link and without blocking, gives
// both the bytes and the status that the mode and owner checks judge: no
// second look-up by path can see another file.
Result<RequestFile> readRequest(std::string_view path) {
  const auto refused = [&] { return fail("regular bounded file required: " + text::base(path)); };
  auto opened = fs::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!opened) {
    if (opened.error().sysErrno() == ELOOP || opened.error().sysErrno() == ENXIO) return refused();
    return fail(opened.error());
  }
  fs::FileInfo info = ZORV_TRY(opened->stat());
  if (!info.isRegular() || info.size < 1 || info.size > kProvisionRequestLimit) return refused();
  std::string bytes = ZORV_TRY(opened->readAtMost(kProvisionRequestLimit + 1));
  if (bytes.empty() || bytes.size() > kProvisionRequestLimit) return refused();
  if ((info.mode & 077) != 0) return fail("owner-only provisioning request required");
  return RequestFile{.bytes = std::move(bytes), .info = info};
}

Status checkAccounts(const SystemAccount& op, const SystemAccount& renderer) {
  if (op.uid == 0 || op.gid == 0 || renderer.uid == 0 || renderer.gid == 0 || !op.home.starts_with('/') ||
      !renderer.home.starts_with('/')) {
    return fail("existing non-root operator and desktop accounts required");
  }
  return ok();
}

Result<std::optional<provisionReceipt>> readReceipt(const ProvisionHost& host, const Checked& c,
                                                    std::string_view version) {
  auto bytes = readBoundedFile(host.paths->provisionReceipt, kProvisionReceiptLimit);
  if (!bytes) {
    if (bytes.error().isNotFound()) return std::optional<provisionReceipt>();
    return fail(bytes.error());
  }
  provisionReceipt r;
  if (!strictJSON(*bytes, r) || r.formatVersion != 1 || r.projectId != c.request.projectId ||
      r.profileId != c.request.profileId || r.version != version || r.binarySha256 != c.binarySha256 ||
      r.requestSha256 != c.requestSha256 || r.initialOwnerVersion < 0 || r.initialOwnerVersion > 1) {
    return fail("existing Manager installation differs; explicit update/recovery required");
  }
  return std::optional<provisionReceipt>(std::move(r));
}

// A state root without a receipt may hold what a first run that stopped
// before its first receipt left: the lock file, harmless by itself, and the
// receipt writer's temporaries. Anything else is Manager state whose
// installation is unknown. Returns the open state root (none when it does
// not exist) and the temporaries' names.
struct UnreceiptedState {
  std::optional<fs::File> root;
  std::vector<std::string> temporaries;
};

Result<UnreceiptedState> unreceiptedState(const SoftwarePaths& p) {
  const auto refused = [] { return fail("Manager state exists without an installation receipt"); };
  UnreceiptedState out;
  auto root = fs::openDirectory(p.stateRoot);
  if (!root) {
    if (root.error().isNotFound()) return out;
    return fail(root.error());
  }
  const std::vector<std::string> names = ZORV_TRY(fs::readDirNames(*root));
  for (const std::string& name : names) {
    const bool temporary = name.starts_with(kReceiptTemporaryPrefix);
    if (!temporary && name != text::base(p.provisionLock)) return refused();
    const fs::FileInfo info = ZORV_TRY(fs::lstatAt(*root, name));
    if (!info.isRegular()) return refused();
    if (temporary) out.temporaries.push_back(name);
  }
  out.root = std::move(*root);
  return out;
}

// Only a run that holds the lock removes the temporaries: while another
// holds it they may be that run's.
Status clearUnreceiptedState(const SoftwarePaths& p) {
  UnreceiptedState state = ZORV_TRY(unreceiptedState(p));
  if (state.temporaries.empty()) return ok();
  for (const std::string& name : state.temporaries) ZORV_TRY(fs::removeTreeAt(*state.root, name));
  return fs::syncDirectory(*state.root);
}

// Whether the account database holds the backend account. Without it, a
// group of its name is refused: useradd would not make the account's own
// group, and whose group it is nobody knows.
Result<bool> backendAccountExists(const ProvisionHost& host) {
  auto backend = host.users.byName(kBackendAccount);
  if (backend) return true;
  if (!is(backend.error(), process::ErrUnknownAccount())) return fail(backend.error());
  if (ZORV_TRY(host.users.hasGroup(kBackendAccount))) {
    return fail("backend group already exists without Manager enrollment");
  }
  return false;
}

Status checkFreshHost(const ProvisionHost& host) {
  const SoftwarePaths& p = *host.paths;
  for (const std::string* path :
       {&p.enrollment, &p.mainUnit, &p.sudoersInclude, &p.tmpfilesConfig, &p.controlAlias, &p.runtimeDataRoot,
        &p.releaseRoot, &p.codeRoot, &p.nativeSocketDirectory}) {
    auto info = fs::lstat(*path);
    if (info || !info.error().isNotFound()) {
      return fail("installer destination already exists or cannot be verified: " + *path);
    }
  }
  ZORV_TRY(unreceiptedState(p));
  if (host.beforeBackendLookup) host.beforeBackendLookup();
  if (ZORV_TRY(backendAccountExists(host))) {
    return fail("backend account already exists without Manager enrollment");
  }
  return ok();
}

// Steps that write nothing: a refusal here leaves the host as it was.
Result<Checked> checkBeforeWriting(const Context& ctx, std::string_view requestPath, std::string_view version,
                                   const ProvisionHost& host) {
  ZORV_TRY(checkHost(version, host));
  const RequestFile file = ZORV_TRY(readRequest(requestPath));
  Checked c;
  c.request = ZORV_TRY(DecodeProvisionRequest(file.bytes));
  c.operatorAccount = ZORV_TRY(provisionAccount(host.users, c.request.operatorAccount));
  c.renderer = ZORV_TRY(provisionAccount(host.users, c.request.renderer));
  ZORV_TRY(checkAccounts(c.operatorAccount, c.renderer));
  if (file.info.uid != 0 && file.info.uid != c.operatorAccount.uid) {
    return fail("provisioning request belongs to another account");
  }
  c.executable = ZORV_TRY(fs::open(host.paths->runningExecutable, O_RDONLY | O_CLOEXEC));
  c.binarySha256 = ZORV_TRY(hashProvisionExecutable(ctx, c.executable));
  c.requestSha256 = provisionRequestDigest(c.request);
  c.receipt = ZORV_TRY(readReceipt(host, c, version));
  if (!c.receipt) ZORV_TRY(checkFreshHost(host));
  return c;
}

Status writeReceipt(const ProvisionHost& host, const provisionReceipt& receipt) {
  return atomicJSON(host.paths->provisionReceipt, receipt, 0600, kProvisionReceiptLimit);
}

// The receipt "creating-account" comes first, so that a stop between the
// account and the receipt that names it is seen and sent to review rather
// than repeated. A useradd that created nothing (no account, no group) is
// run again by the next run.
Status createBackend(const Context& ctx, const ProvisionHost& host, provisionReceipt& r) {
  ZORV_TRY(
      provisionCommand(ctx, host.tools.useradd,
                       {"--system", "--user-group", "--home-dir", backendHome(*host.paths),
                        "--no-create-home", "--shell", host.tools.nologin, std::string(kBackendAccount)}));
  const SystemAccount backend = ZORV_TRY(provisionAccount(host.users, kBackendAccount));
  r.backendUid = backend.uid;
  r.backendGid = backend.gid;
  r.phase = kPhaseAccountCreated;
  return writeReceipt(host, r);
}

Result<provisionReceipt> firstReceipt(const ProvisionHost& host, const Checked& c, std::string_view version) {
  ZORV_TRY(clearUnreceiptedState(*host.paths));
  provisionReceipt r{.formatVersion = 1,
                     .projectId = c.request.projectId,
                     .profileId = c.request.profileId,
                     .version = std::string(version),
                     .binarySha256 = c.binarySha256,
                     .requestSha256 = c.requestSha256,
                     .phase = std::string(kPhaseCreatingAccount),
                     .initialOwnerVersion = 1};
  ZORV_TRY(writeReceipt(host, r));
  return r;
}

// The store is made as root in the backend's own data directory: the owner
// is changed beneath the store's opened directory, never through a link the
// backend may have planted there.
Status initializeStore(const SoftwarePaths& p, const SystemAccount& backend) {
  const std::string dataDir = text::join(p.runtimeDataRoot, "data");
  platform::Store store = ZORV_TRY(
      platform::Store::open(text::join(dataDir, "config.json"), std::string(platform::kRuntimeStoreLabel)));
  ZORV_TRY(store.Initialize());
  for (std::string_view name : {"config.json", "machine.key"}) {
    const std::string path = text::join(dataDir, name);
    auto info = store.directory().lstat(name);
    if (!info) return fail(Error::sys(info.error().sysErrno(), "chown", path));
    if (!info->isRegular()) return fail(Error::sys(EINVAL, "chown", path));
    Status changed = store.directory().chown(name, backend.uid, backend.gid);
    if (!changed) return fail(Error::sys(changed.error().sysErrno(), "chown", path));
  }
  return ok();
}

// Each directory is opened beneath the one before without following a
// link, so the operator cannot swap a component between its check and the
// creation of the next. The home itself is taken as its path resolves.
Status operatorInbox(const SystemAccount& op) {
  fs::File dir = ZORV_TRY(fs::open(op.home, O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string path = op.home;
  for (std::string_view name : {".local", "share", "zorv-runtime", "inbox"}) {
    path = text::join(path, name);
    const auto untrusted = [&] { return fail("operator inbox ancestry is not private/trusted: " + path); };
    const auto open = [&] {
      return fs::openAt(dir.fd(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    };
    auto next = open();
    if (!next && next.error().isNotFound()) {
      ZORV_TRY(makeWholeDirectoryAt(dir, name, 0700, fs::Owner{op.uid, op.gid}));
      next = open();
    }
    if (!next) {
      if (next.error().sysErrno() == ENOTDIR || next.error().sysErrno() == ELOOP) return untrusted();
      return fail(next.error());
    }
    const fs::FileInfo info = ZORV_TRY(next->stat());
    if (!info.isDir() || info.uid != op.uid || (info.mode & 022) != 0) return untrusted();
    dir = std::move(*next);
  }
  return ok();
}

Status makeDirectories(const ProvisionHost& host, const ProvisionFiles& files, const SystemAccount& backend,
                       const SystemAccount& op, std::string_view executable) {
  const SoftwarePaths& p = *host.paths;
  for (const std::string& dir :
       {text::dir(p.runtimeDataRoot), p.configDir, text::dir(executable), text::dir(p.controlAlias)}) {
    ZORV_TRY(rootDirectory(dir, 0755));
  }
  ZORV_TRY(userDirectory(p.runtimeDataRoot, backend.uid, backend.gid));
  for (std::string_view name : {"home", "data", "logs", "cache", "releases", "backups"}) {
    ZORV_TRY(userDirectory(text::join(p.runtimeDataRoot, name), backend.uid, backend.gid));
  }
  ZORV_TRY(prepareHostControl(backend.uid, backend.gid, files.config, host.tools));
  ZORV_TRY(initializeStore(p, backend));
  return operatorInbox(op);
}

Status remoteWeb(const Context& ctx, const ProvisionHost& host, const Checked& c, const ProvisionFiles& files,
                 std::string_view executable, provisionReceipt& receipt) {
  if (!c.request.remoteWeb) return ok();
  remoteweb::Report report =
      ZORV_TRY(runProvisionRemoteWeb(ctx, executable, files.config, files.privateSettings,
                                     *c.request.remoteWeb, *host.paths, host.timings, *host.clock));
  // A certificate the enrollment had to renew (it ran out, or was made
  // while the clock was wrong) is the same setup, not a change to review.
  if (receipt.remoteWeb && receipt.remoteWeb->certificateSha256 != report.certificateSha256 &&
      !remoteweb::renews(report, *receipt.remoteWeb, host.clock->now())) {
    return fail("initial HTTPS certificate changed; explicit review required");
  }
  receipt.remoteWeb = std::move(report);
  return writeReceipt(host, receipt);
}

Status helperLink(const std::string& link, std::string_view executable) {
  auto held = fs::readlink(link);
  if (held) {
    if (*held != executable) return fail("existing Manager helper differs");
    return ok();
  }
  if (!held.error().isNotFound()) return fail("existing Manager helper differs");
  ZORV_TRY(fs::symlink(executable, link));
  return fs::syncDirectory(text::dir(link));
}

// The host's policy reads every file placed in its sudoers directory: a
// rule visudo refuses there breaks every sudo of every account. So visudo
// reads it first in a private copy in the root-only state root.
Status checkSudoers(const Context& ctx, const ProvisionHost& host, std::string_view sudoers) {
  fs::TempFile copy = ZORV_TRY(fs::TempFile::create(host.paths->stateRoot, ".zorv-sudoers-", 0440));
  ZORV_TRY(copy.write(sudoers));
  ZORV_TRY(copy.finish());
  return provisionCommand(ctx, host.tools.visudo, {"-c", "-f", copy.path()});
}

Status installFiles(const Context& ctx, const ProvisionHost& host, const ProvisionFiles& files,
                    std::string_view executable) {
  const SoftwarePaths& p = *host.paths;
  ZORV_TRY(provisionJSON(p.enrollment, files.config, 0600));
  ZORV_TRY(provisionJSON(p.privateSettings, files.privateSettings, 0600));
  ZORV_TRY(provisionJSON(p.viewerEnrollment, files.viewer, 0644));
  ZORV_TRY(provisionFile(p.mainUnit, files.unit, 0644));
  ZORV_TRY(checkSudoers(ctx, host, files.sudoers));
  ZORV_TRY(provisionFile(p.sudoersInclude, files.sudoers, 0440));
  ZORV_TRY(provisionFile(p.tmpfilesConfig, files.tmpfiles, 0644));
  ZORV_TRY(provisionFile(p.desktopEntry, files.desktop, 0644));
  return helperLink(p.controlAlias, executable);
}

bool confirmsInactive(const Result<ControlResponse>& answer) {
  return answer && !answer->error && answer->boot.state == "inactive" && !answer->journal.current;
}

// A started project is never taken for success: anything but an inactive
// Manager without a current release is asked again until the limit.
Status confirmInactive(const Context& ctx, const ProvisionHost& host, const Config& config) {
  auto [limited, release] = ctx.withTimeout(host.timings.inactiveCheck);
  bool confirmed = false;
  do {
    const ControlRequest request{.requestId = encoding::newUuid(), .command = "status"};
    confirmed = host.control && confirmsInactive(host.control(limited, 0, config, request));
  } while (!confirmed && limited.sleepFor(host.timings.inactivePoll));
  release();
  if (!confirmed) {
    return fail("installed Manager did not confirm inactive state; inspect service, no project was started");
  }
  return ok();
}

Status startManager(const Context& ctx, const ProvisionHost& host, const Config& config) {
  const process::Tools& t = host.tools;
  const SoftwarePaths& p = *host.paths;
  const std::string service = text::base(p.mainUnit);
  ZORV_TRY(provisionCommand(ctx, t.visudo, {"-c", "-f", p.sudoersInclude}));
  ZORV_TRY(provisionSudoersInclude(ctx, p, t));
  ZORV_TRY(provisionCommand(ctx, t.systemdTmpfiles, {"--create", p.tmpfilesConfig}));
  ZORV_TRY(provisionCommand(ctx, t.systemctl, {"daemon-reload"}));
  ZORV_TRY(provisionCommand(ctx, t.systemctl, {"enable", "--now", service}));
  ZORV_TRY(confirmInactive(ctx, host, config));
  return provisionCommand(ctx, t.systemctl, {"is-enabled", "--quiet", service});
}

InitialOwnerHost initialOwnerHost(const SoftwarePaths& p) {
  return {.clock = &time::systemClock(),
          .conversionPolicies = {p.legacyPolicy, p.originalSource, p.capturePolicy, p.runtimeConfig},
          .paths = &p};
}

// Everything after the backend account exists; each step finds its result
// in place or completes it.
Status install(const Context& ctx, const ProvisionHost& host, const Checked& c, std::string_view version,
               provisionReceipt& receipt) {
  const SoftwarePaths& p = *host.paths;
  const SystemAccount backend = ZORV_TRY(verifiedProvisionBackend(receipt, host));
  const std::string name = std::string(version) + "-" + c.binarySha256.substr(0, 16);
  const std::string executable = softwareExecutableForPlatform(p.codeRoot, kPlatform, name);
  const ProvisionFiles files = ZORV_TRY(
      LinuxProvisionFiles(c.request, backend, c.operatorAccount, c.renderer, kPlatform, executable, p));
  // Made whole first, with its ancestors: a stop inside the layout's own
  // create would leave it private to root for good.
  ZORV_TRY(rootDirectory(files.config.releaseRoot, 0755));
  ZORV_TRY(PrepareLayout(files.config));
  auto current = fs::lstat(text::join(files.config.releaseRoot, "current.json"));
  if (current) return fail("active project exists; initial installer cannot alter it");
  if (!current.error().isNotFound()) return fail(current.error());
  ZORV_TRY(makeDirectories(host, files, backend, c.operatorAccount, executable));
  ZORV_TRY(copyProvisionExecutable(c.executable, executable));
  ZORV_TRY(remoteWeb(ctx, host, c, files, executable, receipt));
  ZORV_TRY(installFiles(ctx, host, files, executable));
  ZORV_TRY(startManager(ctx, host, files.config));
  receipt.phase = kPhaseComplete;
  ZORV_TRY(writeReceipt(host, receipt));
  if (receipt.initialOwnerVersion == 1) ZORV_TRY(provisionInitialOwner(files.config, initialOwnerHost(p)));
  return ok();
}

}  // namespace

Result<std::string> hashProvisionExecutable(const Context& ctx, const fs::File& executable) {
  io::FdReader raw(executable.fd(), executable.name());
  auto reader = io::contextReader(ctx, raw);
  crypto::ReaderDigest hashed = ZORV_TRY(crypto::sha256Reader(reader));
  return encoding::hexEncode(hashed.digest);
}

Status copyProvisionExecutable(const fs::File& executable, std::string_view path) {
  return provisionFileFrom(path, executable, kExecutableLimit, 0755,
                           Error::msg("bounded installer executable required"));
}

Result<SystemAccount> verifiedProvisionBackend(const provisionReceipt& receipt, const ProvisionHost& host) {
  auto account = provisionAccount(host.users, kBackendAccount);
  if (!account || account->uid != receipt.backendUid || account->gid != receipt.backendGid ||
      account->home != backendHome(*host.paths)) {
    return fail("backend account creation/enrollment incomplete; explicit review required");
  }
  const std::string passwd = ZORV_TRY(readBoundedFile(host.paths->passwdFile, kPasswdLimit));
  std::string_view rest = passwd;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (std::ranges::count(line, ':') == 6 && line.substr(0, line.find(':')) == kBackendAccount &&
        line.substr(line.rfind(':') + 1) == host.tools.nologin) {
      return *account;
    }
  }
  return fail("enrolled backend must remain a local non-login service account");
}

Result<ProvisionResult> ProvisionLinux(const Context& ctx, std::string_view requestPath,
                                       std::string_view version, const ProvisionHost& host) {
  Checked c = ZORV_TRY(checkBeforeWriting(ctx, requestPath, version, host));
  ZORV_TRY(rootDirectory(host.paths->stateRoot, 0700));
  // Held to the end: the bootstrap takes the same lock before it works.
  auto lock = lockProvisionAt(host.paths->provisionLock);
  if (!lock) return fail(lock.error());
  provisionReceipt receipt = c.receipt ? *c.receipt : ZORV_TRY(firstReceipt(host, c, version));
  // An account that exists with "creating-account" is one the receipt does
  // not hold: the backend check below sends it to review.
  if (receipt.phase == kPhaseCreatingAccount && !ZORV_TRY(backendAccountExists(host))) {
    ZORV_TRY(createBackend(ctx, host, receipt));
  }
  ZORV_TRY(install(ctx, host, c, version, receipt));
  return ProvisionResult{.installed = true,
                         .managerVersion = std::string(version),
                         .serviceEnabled = true,
                         .managerState = "inactive",
                         .backendStarted = false,
                         .desktopChanged = false,
                         .remoteWeb = receipt.remoteWeb};
}

}  // namespace zorv::manager
