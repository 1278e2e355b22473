// The bootstrap of the never-activated initial Manager: every check that
// writes nothing first, then the staged candidate and the recovery
// executable, then the receipt, and last the switch, which a failure undoes
// at once under a limit of its own.

#include "runtime/manager/software/software_bootstrap_linux.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "core/lockfile/lockfile.hpp"
#include "core/managerwire/patterns.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/private_settings.hpp"
#include "runtime/manager/provisioning/provision.hpp"
#include "runtime/manager/provisioning/provision_linux.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

namespace {

// Bounds the request file; readRequest reads one byte past it, so a file that grew after it was
// judged is still refused.
constexpr std::size_t kRequestLimit = 65536;
// One bound serves both reading an existing receipt and each atomic rewrite of it.
constexpr std::size_t kReceiptLimit = 262144;
// Bounds the staged executable copied to the recovery place, on opening and while copying.
constexpr std::size_t kExecutableLimit = 134217728;

std::string textOf(const json::Bytes& b) { return {b.begin(), b.end()}; }

// What the steps before the receipt established.
struct Bootstrap {
  const SoftwareBootstrapHost& host;
  Config config{};
  PrivateSettings settings{};
  SoftwareBootstrapRequest request{};
  SoftwareRelease initial{};
  std::shared_ptr<SoftwareUpdater> updater{};
  linuxSoftwareHost* software = nullptr;
  BootstrapCandidate candidate{};
  fs::File provisionLock{};
  fs::File updateLock{};

  // Carries candidate.release, so it is meaningful only after establish has set the candidate;
  // both the receipt check and bootstrapFiles judge against it.
  [[nodiscard]] BootstrapInputs inputs() const {
    return {initial, config, settings, request, candidate.release, *host.paths, host.users};
  }
  [[nodiscard]] std::string receiptPath() const { return bootstrapReceiptPath(config.stateRoot); }
  // Every phase change rewrites the whole receipt atomically as owner-only JSON, so the next run
  // finds either the old phase or the new one.
  [[nodiscard]] Status write(const softwareBootstrapReceipt& receipt) const {
    return atomicJSON(receiptPath(), receipt, 0600, kReceiptLimit);
  }
};

// One handle, opened without following a link or blocking, is judged and
// then read: a file swapped in at the path afterwards is never seen.
Result<std::string> readRequest(std::string_view path, const Config& config,
                                const SoftwareBootstrapHost& host) {
  // The checks run in this order: open without following a link, stat that same handle, refuse
  // anything not regular or with any group or other bit, require root or the operator as owner,
  // and only then check the size and read.
  const Error refused = Error::msg("owner-only regular bootstrap request required");
  auto opened = fs::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!opened) return fail(refused);
  const fs::FileInfo info = ZORV_TRY(opened->stat());
  if (!info.isRegular() || (info.mode & 077) != 0) return fail(refused);
  if (info.uid != 0 && info.uid != config.operatorUid)
    return fail("bootstrap request belongs to another account");
  // Runs between judging and reading; because the read uses the judged handle, a file put at the
  // path here is never read.
  if (host.afterRequestChecked) host.afterRequestChecked();
  const Error bounded = Error::msg("regular bounded file required: " + text::base(path));
  // The stat size must be 1 to 65536 bytes; the read below checks again, since the file may change
  // after the stat.
  if (info.size < 1 || info.size > kRequestLimit) return fail(bounded);
  // Asking for 65537 bytes tells a file that grew past the limit (65537 bytes read) from one that
  // is exactly at it.
  std::string bytes = ZORV_TRY(opened->readAtMost(kRequestLimit + 1));
  if (bytes.empty() || bytes.size() > kRequestLimit) return fail(bounded);
  return bytes;
}

Status checkProvisioned(Bootstrap& b) {
  auto bytes = bootstrapReadFile(b.host.paths->provisionReceipt, 0600);
  // The receipt's hash must equal the reviewed one before it is parsed at all, so only the
  // reviewed bytes are interpreted.
  if (!bytes || bootstrapSHA(*bytes) != b.request.expectedProvisionSha256) {
    return fail("initial provisioning receipt differs from reviewed metadata");
  }
  provisionReceipt r;
  // The installed binary must also be the one the request names as expected, which ties the update
  // to this exact initial Manager.
  if (!strictJSON(*bytes, r) || r.formatVersion != 1 || r.projectId != b.config.identity.projectId ||
      r.profileId != b.config.identity.profileId || r.phase != kPhaseComplete ||
      !managerwire::versionPattern.matches(r.version) ||
      !managerwire::sha256Pattern.matches(r.binarySha256) ||
      r.binarySha256 != b.request.update.expectedBinarySha256) {
    return fail("completed matching initial installation required");
  }
  // For version 0.50.0 the name is "0.50.0-" followed by the first 16 hex characters of the
  // binary's SHA-256.
  b.initial = {
      .name = r.version + "-" + r.binarySha256.substr(0, 16), .version = r.version, .sha256 = r.binarySha256};
  return ok();
}

// Steps 1 to 14: nothing is written but the two lock files.
Status establish(const Context& ctx, Bootstrap& b, std::string_view requestPath, std::string_view version) {
  const SoftwarePaths& paths = *b.host.paths;
  // Needs effective root, a valid version and an absolute path already in clean form, so a path
  // such as "/x/../y" is refused.
  if (::geteuid() != 0 || !managerwire::versionPattern.matches(version) || !requestPath.starts_with('/') ||
      text::clean(requestPath) != requestPath) {
    return fail("explicit root Linux software bootstrap required");
  }
  b.config = ZORV_TRY(LoadConfig(paths.enrollment));
  if (!fixedProductionInstallation(b.config, paths) || !b.config.platform.starts_with("linux-")) {
    return fail("fixed production Linux enrollment required");
  }
  const std::string bytes = ZORV_TRY(readRequest(requestPath, b.config, b.host));
  if (!decodeSoftwareBootstrap(bytes, b.request) || b.request.projectId != b.config.identity.projectId ||
      b.request.profileId != b.config.identity.profileId) {
    return fail("bootstrap request is invalid or has another device scope");
  }
  ZORV_TRY(CheckPrivateSettings(paths.privateSettings, b.config));
  b.settings = ZORV_TRY(ReadPrivateSettings(paths.privateSettings));
  // The provisioning lock is taken before the software lock, and both before any receipt is read
  // or file staged.
  b.provisionLock = ZORV_TRY(lockProvisionAt(paths.provisionLock));
  b.updateLock = ZORV_TRY(lockSoftwareAt(b.config.stateRoot));
  ZORV_TRY(checkProvisioned(b));
  const SoftwareHostTools tools{
      .paths = &paths, .tools = b.host.tools, .users = b.host.users, .control = b.host.control};
  // The policy first trusts the initial release; apply replaces it with the candidate just before
  // the start.
  b.updater = ZORV_TRY(linuxSoftwareUpdaterWith(
      b.config, b.settings, tools,
      SoftwarePolicy{.formatVersion = 1, .publicKey = b.request.publicKey, .bootstrap = b.initial},
      b.host.newProject));
  b.updater->timings = b.host.timings;
  // Points into the updater's host object, so it stays valid only while b.updater holds it.
  b.software = static_cast<linuxSoftwareHost*>(b.updater->Host.get());
  ZORV_TRY(b.updater->verifyRelease(b.initial));
  // The hash of the executable actually running is handed to the candidate check.
  const std::string running = ZORV_TRY(liveManagerSHAAt(ctx, paths.runningExecutable));
  b.candidate = ZORV_TRY(b.updater->bootstrapCandidate(version, running, b.request.update, b.initial));
  return ok();
}

// Step 15: a result when an existing receipt ends the run, nothing when a
// fresh attempt follows.
Result<std::optional<SoftwareBootstrapResult>> settleReceipt(const Context& ctx, Bootstrap& b, bool recover) {
  const Error onlyInterrupted = Error::msg("only an interrupted bootstrap may be recovered");
  const std::string path = b.receiptPath();
  // With no receipt, a fresh attempt follows unless --recover was asked for; any other read error
  // ends the run.
  auto bytes = readBoundedFile(path, kReceiptLimit);
  if (!bytes) {
    if (!bytes.error().isNotFound()) return fail(bytes.error());
    if (recover) return fail(onlyInterrupted);
    return std::optional<SoftwareBootstrapResult>();
  }
  softwareBootstrapReceipt receipt;
  // Any receipt that is not at a trusted path, not strict JSON or not made for these inputs stops
  // the run before anything is written.
  if (!checkTrustedPath(path, true) || !strictJSON(*bytes, receipt) ||
      !validateBootstrapReceipt(b.inputs(), receipt)) {
    return fail("existing bootstrap differs; no files were changed");
  }
  // A complete receipt ends the run as installed only if every file still holds its after state;
  // --recover is refused here.
  if (receipt.phase == "complete") {
    if (recover) return fail(onlyInterrupted);
    for (const softwareBootstrapFile& e : receipt.files) {
      if (Status s = bootstrapFileMatches(textOf(e.after), true, true, e); !s) {
        return fail(
            join({Error::msg("completed bootstrap files changed; no files were overwritten"), s.error()}));
      }
    }
    return std::optional(SoftwareBootstrapResult{.installed = true});
  }
  // A restored bootstrap may simply be tried again; the fresh attempt overwrites this receipt with
  // "prepared".
  if (receipt.phase == "recovered" && !recover) return std::optional<SoftwareBootstrapResult>();
  // Phases "prepared", "applying" and "recovering" require --recover, which then restores from the
  // receipt.
  if (!recover) return fail("interrupted bootstrap; repeat with --recover before retrying");
  return std::optional(ZORV_TRY(recoverSoftwareBootstrap(ctx, *b.software, std::move(receipt))));
}

// Steps 16 to 21: the proofs, the staged candidate and the recovery
// executable; nothing of the installation changes yet.
Result<std::vector<softwareBootstrapFile>> prepare(const Context& ctx, const Bootstrap& b) {
  const SoftwarePaths& paths = *b.host.paths;
  // The unit and desktop files are read as they are now, and each must still match its before
  // state before anything is staged.
  ZORV_TRY(b.software->inspectInitial(ctx, b.initial));
  const std::string unit = ZORV_TRY(bootstrapReadFile(paths.mainUnit, 0644));
  const std::string desktop = ZORV_TRY(bootstrapReadFile(paths.desktopEntry, 0644));
  std::vector<softwareBootstrapFile> files = ZORV_TRY(bootstrapFiles(b.inputs(), unit, desktop));
  for (const softwareBootstrapFile& e : files)
    ZORV_TRY(bootstrapFileMatches(textOf(e.before), e.exists, true, e));
  auto staged = b.updater->stageVerified(ctx, b.candidate.verifier, b.request.update);
  // Compares the staged release and the expected one by their JSON encoding, so any differing
  // field refuses the stage.
  if (!staged || json::encode(*staged, true) != json::encode(b.candidate.release, true)) {
    std::vector<Error> errors{Error::msg("signed bootstrap candidate could not be staged")};
    if (!staged) errors.push_back(staged.error());
    return fail(join(std::move(errors)));
  }
  const std::string executable =
      softwareExecutableForPlatform(paths.codeRoot, b.config.platform, b.candidate.release.name);
  ZORV_TRY(provisionRecoveryExecutable(executable, paths.recoveryExecutable));
  return files;
}

// The switch; the first error is returned and the caller restores.
Result<SoftwareBootstrapResult> apply(const Context& ctx, Bootstrap& b, softwareBootstrapReceipt& receipt) {
  linuxSoftwareHost& host = *b.software;
  ZORV_TRY(host.inspectInitial(ctx, b.initial));
  ZORV_TRY(host.Stop(ctx));
  ZORV_TRY(host.requireInitialStopped(ctx));
  // "applying" is written after the stop and before any file changes, so a run stopped from here
  // on finds it and demands --recover.
  receipt.phase = "applying";
  ZORV_TRY(b.write(receipt));
  ZORV_TRY(bootstrapApplyFiles(receipt.files, false, true));
  // The daemon reloads the rewritten unit before the candidate is started.
  ZORV_TRY(host.command(ctx, {"daemon-reload"}));
  b.updater->Policy = {
      .formatVersion = 1, .publicKey = b.request.publicKey, .bootstrap = b.candidate.release};
  // The new Manager's boot check takes this lock when it has an update to
  // confirm; held across the start it would refuse the very start it waits
  // for.
  ZORV_TRY(b.updateLock.close());
  const SoftwareHealth expected{.projectId = b.config.identity.projectId,
                                .profileId = b.config.identity.profileId,
                                .state = "inactive"};
  SoftwareHealth health = ZORV_TRY(host.Start(ctx, b.candidate.release, expected));
  // The new Manager must report inactive with no build, or the switch fails and the caller
  // restores.
  if (health.state != "inactive" || !health.buildId.empty())
    return fail("bootstrap started an unexpected project");
  // Written only after a healthy start; a stop before it leaves "applying".
  receipt.phase = "complete";
  ZORV_TRY(b.write(receipt));
  return SoftwareBootstrapResult{.installed = true, .recovered = false, .health = std::move(health)};
}

}  // namespace

Status provisionRecoveryExecutable(std::string_view staged, std::string_view recovery) {
  // The staged file is opened once with its bound, and the copy comes from that handle at mode
  // 0755.
  const fs::File copied = ZORV_TRY(openBoundedFile(staged, kExecutableLimit));
  return provisionFileFrom(recovery, copied, kExecutableLimit, 0755, boundedFileRefused(staged));
}

Result<SoftwareBootstrapResult> BootstrapSoftwareLinux(const Context& ctx, std::string_view requestPath,
                                                       std::string_view version, bool recover,
                                                       const SoftwareBootstrapHost& host) {
  Bootstrap b{.host = host};
  ZORV_TRY(establish(ctx, b, requestPath, version));
  // An empty optional means a fresh attempt: none was found, or only a recovered one.
  if (auto settled = ZORV_TRY(settleReceipt(ctx, b, recover))) return std::move(*settled);
  softwareBootstrapReceipt receipt{.formatVersion = 1,
                                   .projectId = b.config.identity.projectId,
                                   .profileId = b.config.identity.profileId,
                                   .digest = bootstrapDigest(b.request),
                                   .phase = "prepared",
                                   .before = b.initial,
                                   .candidate = b.candidate.release};
  // The candidate is staged and the files recorded before the first receipt exists, so a run
  // stopped here leaves no receipt, and the next run stages again.
  receipt.files = ZORV_TRY(prepare(ctx, b));
  ZORV_TRY(b.write(receipt));
  auto applied = apply(ctx, b, receipt);
  if (applied) return applied;
  // The restoration must finish whatever became of the command's own
  // limit or its caller.
  auto [restoring, cancel] = ctx.withoutCancel().withTimeout(b.updater->timings.bootstrapRecovery);
  const Error failure = applied.error().wrap("inactive Manager bootstrap failed");
  // The receipt holds whichever phase apply last set, "prepared" or "applying", and the restore
  // works from it.
  auto recovered = recoverSoftwareBootstrap(restoring, *b.software, receipt);
  // A successful restore still reports the bootstrap as failed, its text beginning "inactive
  // Manager bootstrap failed".
  if (recovered) return fail(failure);
  return fail(join({failure, recovered.error()}));
}

}  // namespace zorv::manager
