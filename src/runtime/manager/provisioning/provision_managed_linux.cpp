/*
 * Runs a managed initial installation of the Linux Manager. It checks privilege and version, reads
 * an owner-only request, and proves the running executable is the signed release whose archive
 * sits in the operator's inbox. It then reuses a complete matching provisioning receipt or runs
 * provisioning, re-derives the enrollment files and checks them against disk, and writes a
 * bootstrap request that pins the receipt, unit and desktop digests. After bootstrap it confirms
 * the main unit is enabled and, unless recovering, verifies the final inactive Manager/recovery
 * pair. A random private workspace holds staged and request files and is removed on every return,
 * and any host seam that is set replaces the live digest, bootstrap or status step.
 */
#include "runtime/manager/provisioning/provision_managed_linux.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto/random.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/io/reader.hpp"
#include "base/process/users.hpp"
#include "base/text/paths.hpp"
#include "core/platform/application.hpp"
#include "core/updates/verifier.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/inbox_unix.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/provisioning/provision.hpp"
#include "runtime/manager/software/software.hpp"
#include "runtime/manager/software/software_device.hpp"
#include "runtime/manager/software/software_linux.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {
namespace {

// provisionManaged passes this fixed platform everywhere; verifyManagedProvisionArtifact splits it
// into os "linux" and arch "amd64".
constexpr std::string_view kPlatform = "linux-amd64";
// Each workspace name is this prefix plus 16 hex characters from 8 random bytes, so concurrent
// runs get distinct directories under the shared parent.
constexpr std::string_view kWorkspacePrefix = "zorv-initial-install-";

// A new directory of exactly mode 0700, whatever the umask.
Status privateDirectory(const std::string& path) {
  ZORV_TRY(fs::mkdir(path, 0700));
  // The mode given to mkdir is masked by the umask, so chmod restores 0700; mkdir fails on an
  // existing path, so no earlier directory is adopted.
  return fs::chmod(path, 0700);
}

// The workspace and everything in it go when the operation ends, on every
// path out of it.
class Workspace {
 public:
  static Result<Workspace> create(std::string_view parent) {
    // Eight random bytes hex-encode to 16 characters.
    const std::vector<std::uint8_t> suffix = ZORV_TRY(crypto::randomBytes(8));
    Workspace w(text::join(parent, std::string(kWorkspacePrefix) + encoding::hexEncode(suffix)));
    // The directory is armed only after mkdir succeeds, so a failed mkdir never removes a
    // directory this call did not create; a later chmod or trust-check failure returns, and the
    // destructor removes it.
    ZORV_TRY(fs::mkdir(w.path_, 0700));
    w.armed_ = true;
    ZORV_TRY(fs::chmod(w.path_, 0700));
    ZORV_TRY(checkTrustedPath(w.path_, false));
    return w;
  }
  // Moving hands over the armed flag and disarms the source, so exactly one Workspace removes the
  // directory when create returns it inside a Result.
  Workspace(Workspace&& o) noexcept : path_(std::move(o.path_)), armed_(std::exchange(o.armed_, false)) {}
  Workspace& operator=(Workspace&&) = delete;
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  // Removal errors are discarded; a destructor has no way to report them.
  ~Workspace() {
    if (armed_) (void)fs::removeAll(path_);
  }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  explicit Workspace(std::string path) : path_(std::move(path)) {}
  std::string path_;
  bool armed_ = false;
};

// The envelope bytes are copied into a string unchanged, with no decoding, for the strict envelope
// check and the verifier.
std::string envelopeText(const managerwire::ManagerSoftwareUpdate& u) {
  return {reinterpret_cast<const char*>(u.envelope.data()), u.envelope.size()};
}

// The seam wins when set; otherwise the digest comes from this process's own executable, found by
// pid.
Result<std::string> executableDigest(const Context& ctx, const ManagedProvisionHost& host) {
  if (host.executableDigest) return host.executableDigest(ctx);
  return liveManagerSHA(ctx, ::getpid());
}

// The receipt of the installation, when there is one, as read: its bytes
// are what the bootstrap request pins.
struct ReadReceipt {
  std::string bytes{};
  provisionReceipt receipt{};
};

// A missing receipt yields an empty optional so provisioning runs; any other read error fails. A
// receipt that exists but does not match this request and executable fails the whole run rather
// than being replaced, while an incomplete phase is returned for the caller to judge.
Result<std::optional<ReadReceipt>> existingReceipt(const SoftwarePaths& p, std::string_view version,
                                                   std::string_view digest,
                                                   const ProvisionRequest& provision) {
  auto bytes = bootstrapReadFile(p.provisionReceipt, 0600);
  if (!bytes) {
    if (bytes.error().isNotFound()) return std::optional<ReadReceipt>();
    return fail(bytes.error());
  }
  provisionReceipt r = ZORV_TRY(matchingProvisionReceipt(*bytes, version, digest, provision));
  return std::optional<ReadReceipt>(ReadReceipt{.bytes = std::move(*bytes), .receipt = std::move(r)});
}

// Writes the provision request into the workspace, runs Linux provisioning, then re-reads the
// receipt from disk. It returns the bytes exactly as read because the bootstrap request pins their
// digest.
Result<ReadReceipt> provision(const Context& ctx, const ManagedProvisionHost& host,
                              const ManagedProvisionRequest& request, std::string_view workspace,
                              std::string_view version, std::string_view digest) {
  const std::string path = ZORV_TRY(writeInstallerRequest(workspace, "provision.json", request.provision));
  ZORV_TRY(ProvisionLinux(ctx, path, version, host.provision));
  // The hook runs between provisioning and the re-read of the receipt.
  if (host.afterProvision) host.afterProvision();
  const std::string bytes = ZORV_TRY(bootstrapReadFile(host.provision.paths->provisionReceipt, 0600));
  auto r = matchingProvisionReceipt(bytes, version, digest, request.provision);
  // A mismatching receipt and one left in an earlier phase fail with the same message.
  if (!r || r->phase != kPhaseComplete) return fail("completed initial provisioning was not verified");
  return ReadReceipt{.bytes = bytes, .receipt = std::move(*r)};
}

// The enrollment on disk must still be exactly what provisioning derives
// from the request, before the bootstrap builds on it.
Status checkEnrollment(const SoftwarePaths& p, const ProvisionFiles& files) {
  // Each expected file is its pretty JSON plus a trailing newline; the viewer enrollment, picked
  // out by pointer identity, must be 0644 and the other two 0600.
  const std::pair<std::string, const std::string*> expected[] = {
      {json::encode(files.config, true) + "\n", &p.enrollment},
      {json::encode(files.privateSettings, true) + "\n", &p.privateSettings},
      {json::encode(files.viewer, true) + "\n", &p.viewerEnrollment},
  };
  for (const auto& [content, path] : expected) {
    const softwareBootstrapFile entry{
        .path = *path, .exists = true, .mode = path == &p.viewerEnrollment ? 0644U : 0600U};
    ZORV_TRY(bootstrapFileMatches(content, true, true, entry));
  }
  return ok();
}

Result<SoftwareBootstrapResult> bootstrap(const Context& ctx, const ManagedProvisionHost& host,
                                          std::string_view path, std::string_view version, bool recover) {
  // A set seam takes the whole call; the live bootstrap takes paths, tools, users and timings from
  // the provision host and the pinned control from the managed host.
  if (host.bootstrap) return host.bootstrap(ctx, path, version, recover);
  const ProvisionHost& p = host.provision;
  return BootstrapSoftwareLinux(ctx, path, version, recover,
                                {.paths = p.paths,
                                 .tools = p.tools,
                                 .users = p.users,
                                 .control = host.pinnedControl,
                                 .timings = p.timings});
}

// The status reader: the seam, or the updater of the enrollment, whose
// own failure to be built is returned as it is.
Result<ManagedSoftwareStatus> statusReader(const ManagedProvisionHost& host, const ProvisionFiles& files) {
  // Returns the seam itself when set. Otherwise the reader's lambda holds the updater through a
  // shared_ptr, so the updater lives as long as the returned reader.
  if (host.status) return host.status;
  const ProvisionHost& p = host.provision;
  std::shared_ptr<SoftwareUpdater> updater = ZORV_TRY(NewLinuxSoftwareUpdater(
      files.config, files.privateSettings,
      {.paths = p.paths, .tools = p.tools, .users = p.users, .control = host.pinnedControl}));
  return ManagedSoftwareStatus([updater](const Context& ctx, const Config&, const PrivateSettings&) {
    return softwareStatus(*updater, ctx);
  });
}

// True only when status was read and has no health error and nothing pending. The health must be
// inactive with an empty build id, and the current entry must carry exactly the running version
// and digest. The recovery entry must be present with no error, not pending, matching current and
// compatible.
bool verifiedPair(const Result<SoftwareStatus>& s, std::string_view version, std::string_view digest) {
  if (!s || !s->healthError.empty() || !s->pending.empty() || !s->health || !s->recovery) return false;
  const SoftwareRecoveryStatus& r = *s->recovery;
  return s->health->state == "inactive" && s->health->buildId.empty() && s->current.version == version &&
         s->current.sha256 == digest && r.error.empty() && !r.pending && r.matchesCurrent && r.compatible;
}

// From the accounts to the enrollment files proved unchanged.
Result<ProvisionFiles> derive(const ManagedProvisionHost& host, const ManagedProvisionRequest& request,
                              const provisionReceipt& receipt, const SystemAccount& op,
                              std::string_view version, std::string_view digest) {
  const SoftwarePaths& p = *host.provision.paths;
  // The backend account is taken from the receipt after verification, while the operator and
  // renderer come from the user database.
  const SystemAccount backend = ZORV_TRY(verifiedProvisionBackend(receipt, host.provision));
  const SystemAccount renderer = ZORV_TRY(provisionAccount(host.provision.users, request.provision.renderer));
  // The executable is named by the version and the first 16 digest characters, for example
  // "0.50.0-" followed by 16 hex characters under the code root.
  const std::string executable = softwareExecutableForPlatform(
      p.codeRoot, kPlatform, std::string(version) + "-" + std::string(digest.substr(0, 16)));
  ProvisionFiles files =
      ZORV_TRY(LinuxProvisionFiles(request.provision, backend, op, renderer, kPlatform, executable, p));
  // The files are returned only after the disk content and modes equal them, so the bootstrap
  // digests describe what is actually installed.
  ZORV_TRY(checkEnrollment(p, files));
  return files;
}

Result<ManagedProvisionResult> provisionManaged(const Context& ctx, std::string_view requestPath,
                                                std::string_view version, bool recover,
                                                const ManagedProvisionHost& host) {
  const SoftwarePaths& p = *host.provision.paths;
  const ManagedProvisionRequest request =
      ZORV_TRY(readManagedProvisionRequest(requestPath, host.provision.users));
  // The operator account is resolved early because its home locates the inbox that holds the
  // archive.
  const SystemAccount op =
      ZORV_TRY(provisionAccount(host.provision.users, request.provision.operatorAccount));
  const std::string digest = ZORV_TRY(executableDigest(ctx, host));
  // The workspace must exist before artifact verification because the release is staged under it;
  // every later failure removes it.
  const Workspace workspace = ZORV_TRY(Workspace::create(p.workspaceParent));
  ZORV_TRY(verifyManagedProvisionArtifact(ctx, version, digest, kPlatform, request,
                                          text::join(op.home, kOperatorInbox), workspace.path()));
  std::optional<ReadReceipt> receipt = ZORV_TRY(existingReceipt(p, version, digest, request.provision));
  // Recovery demands an already complete receipt. A fresh install runs provisioning when there is
  // no receipt or the receipt records an earlier phase.
  if (!receipt || receipt->receipt.phase != kPhaseComplete) {
    if (recover) return fail("software recovery requires completed matching initial provisioning");
    receipt = ZORV_TRY(provision(ctx, host, request, workspace.path(), version, digest));
  }
  const ProvisionFiles files = ZORV_TRY(derive(host, request, receipt->receipt, op, version, digest));
  // The bootstrap request is written after derive, so its unit and desktop digests come from the
  // files just checked against disk.
  const std::string bootstrapPath = ZORV_TRY(writeInstallerRequest(
      workspace.path(), "bootstrap.json", managedBootstrapRequest(receipt->bytes, files, request)));
  const SoftwareBootstrapResult bootstrapped =
      ZORV_TRY(bootstrap(ctx, host, bootstrapPath, version, recover));
  // The main unit must report enabled before the result claims serviceEnabled.
  ZORV_TRY(provisionCommand(ctx, host.provision.tools.systemctl,
                            {"is-enabled", "--quiet", text::base(p.mainUnit)}));
  ManagedProvisionResult result{.installed = bootstrapped.installed,
                                .recovered = bootstrapped.recovered,
                                .managerVersion = std::string(version),
                                .serviceEnabled = true,
                                .remoteWeb = receipt->receipt.remoteWeb};
  // Recovery returns without the final status read, leaving result.recovery unset.
  if (recover) return result;
  const ManagedSoftwareStatus read = ZORV_TRY(statusReader(host, files));
  // The status result is not unwrapped here; a read failure falls into verifiedPair's false and
  // the single failure message below.
  const Result<SoftwareStatus> status = read(ctx, files.config, files.privateSettings);
  if (!verifiedPair(status, version, digest)) {
    return fail(
        "signed inactive Manager/recovery pair did not pass final verification; inspect enrollment without "
        "project cutover");
  }
  result.recovery = status->recovery;
  return result;
}

}  // namespace

Result<ManagedProvisionResult> ProvisionManagedLinux(const Context& ctx, std::string_view requestPath,
                                                     std::string_view version, bool recover,
                                                     const ManagedProvisionHost& host) {
  // Root and a valid version are required before any file is read.
  if (::geteuid() != 0 || !versionPattern.matches(version)) {
    return fail("explicit privileged Linux initial installation required");
  }
  return provisionManaged(ctx, requestPath, version, recover, host);
}

Result<ManagedProvisionRequest> readManagedProvisionRequest(std::string_view path,
                                                            const process::Users& users) {
  // The path must already be clean, so "/root/../managed.json" is rejected because cleaning
  // changes it.
  if (path.empty() || !text::isAbs(path) || text::clean(path) != path) {
    return fail("canonical absolute private installation request required");
  }
  const fs::File file = ZORV_TRY(openInboxPackage(text::dir(path), text::base(path)));
  const fs::FileInfo info = ZORV_TRY(file.stat());
  // The request must be a regular file with no group or other bits set and a size from 1 byte to
  // the limit.
  if (!info.isRegular() || (info.mode & 077) != 0 || info.size < 1 ||
      info.size > kManagedProvisionRequestLimit) {
    return fail("owner-only bounded installation request required");
  }
  // Reading one byte past the limit lets the decoder reject a file that grew after stat.
  const std::string bytes = ZORV_TRY(file.readAtMost(kManagedProvisionRequestLimit + 1));
  ManagedProvisionRequest request = ZORV_TRY(DecodeManagedProvisionRequest(bytes));
  auto op = provisionAccount(users, request.provision.operatorAccount);
  // The owner must be root or the operator named inside the request; a failed account lookup also
  // rejects.
  if (!op || (info.uid != 0 && info.uid != op->uid)) {
    return fail("installation request does not belong to the enrolled operator");
  }
  return request;
}

Result<ManagedProvisionRequest> DecodeManagedProvisionRequest(std::string_view bytes) {
  ManagedProvisionRequest request;
  // Rejects empty or oversized input, JSON that fails the strict decode, and any format version
  // other than 1.
  if (bytes.empty() || bytes.size() > kManagedProvisionRequestLimit || !strictJSON(bytes, request) ||
      request.formatVersion != 1) {
    return fail("strict signed initial installation request required");
  }
  ZORV_TRY(Validate(request.provision));
  ZORV_TRY(request.software.Validate());
  ZORV_TRY(strictSoftwareEnvelope(envelopeText(request.software)));
  auto key = updates::PublicKey(request.publicKey);
  // Only RSA keys of at least 3072 bits are accepted.
  if (!key || key->type != crypto::KeyType::RSA || key->bits < 3072) {
    return fail("initial Manager enrollment requires an explicit RSA key of at least 3072 bits");
  }
  return request;
}

Status verifyManagedProvisionArtifact(const Context& ctx, std::string_view version,
                                      std::string_view executableSha256, std::string_view platform,
                                      const ManagedProvisionRequest& request, std::string_view inbox,
                                      std::string_view workspace) {
  const managerwire::ManagerSoftwareUpdate& software = request.software;
  // The running digest must equal the request's expected binary digest before any signature work
  // starts.
  if (!versionPattern.matches(version) || !sha256Pattern.matches(executableSha256) ||
      executableSha256 != software.expectedBinarySha256) {
    return fail("initial installation must enroll the exact running executable");
  }
  // Splits at the first dash: "linux-arm64" gives os "linux" and arch "arm64", and a platform
  // without a dash is rejected.
  const std::size_t dash = platform.find('-');
  const std::string_view os = platform.substr(0, dash);
  const std::string_view arch =
      dash == std::string_view::npos ? std::string_view() : platform.substr(dash + 1);
  if (dash == std::string_view::npos || os != "linux" ||
      (arch != "amd64" && arch != "arm" && arch != "arm64")) {
    return fail("supported Linux installation platform required");
  }
  platform::Paths dirs;
  dirs.Cache = text::join(workspace, "cache");
  dirs.Releases = text::join(workspace, "releases");
  // The verifier keeps its cache and release files inside the workspace, so they go with it.
  const updates::Manager verifier = updates::New(
      nullptr,
      updates::Source{
          .PublicKey = request.publicKey,
          .Component = std::string(updates::kComponentManager),
          .Version = "0.0.0",
          .Host = {.os = "linux", .arch = std::string(arch), .variant = "go", .updateGuardProtocol = 1}},
      dirs);
  const updates::Release release = ZORV_TRY(verifier.Verify(envelopeText(software)));
  // The signed release must name the same version, include a manager part whose binary digest is
  // the running one, and have an archive digest equal to the request's.
  if (release.info.version != version || !release.manager ||
      release.manager->binarySha256 != executableSha256 ||
      encoding::hexEncode(release.info.sha256) != software.sha256) {
    return fail("signed initial release differs from the running installer");
  }
  const fs::File archive = ZORV_TRY(openInboxPackage(inbox, software.package));
  const fs::FileInfo info = ZORV_TRY(archive.stat());
  // The inbox archive's size must equal the signed size before staging reads it.
  if (!info.isRegular() || static_cast<std::int64_t>(info.size) != release.info.size) {
    return fail("exact regular signed installation archive required");
  }
  ZORV_TRY(privateDirectory(dirs.Cache));
  ZORV_TRY(privateDirectory(dirs.Releases));
  io::FdReader raw(archive.fd(), archive.name());
  auto reader = io::contextReader(ctx, raw);
  // Staging reads through a context-aware reader, so cancelling ctx ends the read.
  ZORV_TRY(verifier.StageReader(ctx, reader, release));
  return ok();
}

Result<provisionReceipt> matchingProvisionReceipt(std::string_view receiptBytes, std::string_view version,
                                                  std::string_view executableSha256,
                                                  const ProvisionRequest& provision) {
  provisionReceipt r;
  // The receipt must match project, profile, version, executable digest and request digest, and
  // initialOwnerVersion must be 0 or 1.
  if (!strictJSON(receiptBytes, r) || r.formatVersion != 1 || r.projectId != provision.projectId ||
      r.profileId != provision.profileId || r.version != version || r.binarySha256 != executableSha256 ||
      r.requestSha256 != provisionRequestDigest(provision) || r.initialOwnerVersion < 0 ||
      r.initialOwnerVersion > 1) {
    return fail("initial installation receipt differs from this exact request/executable");
  }
  // Only the three known phases pass; the incomplete two are returned for the caller to decide on.
  if (r.phase != kPhaseComplete && r.phase != kPhaseAccountCreated && r.phase != kPhaseCreatingAccount) {
    return fail("unknown initial installation phase");
  }
  return r;
}

SoftwareBootstrapRequest managedBootstrapRequest(std::string_view receiptBytes, const ProvisionFiles& files,
                                                 const ManagedProvisionRequest& request) {
  // The bootstrap request pins digests of the receipt bytes and the derived unit and desktop
  // files, plus the signed update and key.
  return {.formatVersion = 1,
          .projectId = request.provision.projectId,
          .profileId = request.provision.profileId,
          .expectedProvisionSha256 = bootstrapSHA(receiptBytes),
          .expectedUnitSha256 = bootstrapSHA(files.unit),
          .expectedDesktopSha256 = bootstrapSHA(files.desktop),
          .publicKey = request.publicKey,
          .update = request.software};
}

Result<std::string> writeInstallerFile(std::string_view dir, std::string_view name, std::string_view bytes) {
  const std::string path = text::join(dir, name);
  // O_EXCL and O_NOFOLLOW make the call fail if the name already exists or is a symlink, so each
  // name is written once per workspace.
  fs::File file = ZORV_TRY(fs::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // chmod after open because the creation mode is masked by the umask.
  ZORV_TRY(file.chmod(0600));
  ZORV_TRY(file.write(bytes));
  // Syncing before close puts the bytes on disk before the path is handed on.
  ZORV_TRY(file.sync());
  ZORV_TRY(file.close());
  return path;
}

}  // namespace zorv::manager
