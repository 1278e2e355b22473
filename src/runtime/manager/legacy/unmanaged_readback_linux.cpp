/*
 * Runs the signed candidate release once as a transient systemd service that reads a legacy
 * installation back and must return a report that matches the request exactly. runOriginalReadback
 * checks scope, root, the verifier, the PKI and its certificate digest, then refuses any existing
 * workspace. prepareWorkspace creates the workspace, materialises the identity and hands every
 * entry to the backend account. runInWorkspace starts systemd-run and parses the report, calling
 * the verifier and re-validating the release on both sides of the run. After a failed run the unit
 * is stopped and its exit queried, and the workspace is kept only when that exit stays
 * unconfirmed.
 */
#include "runtime/manager/legacy/unmanaged_readback_linux.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>

#include "base/fs/beneath.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/tree.hpp"
#include "base/process/process.hpp"
#include "base/text/paths.hpp"
#include "base/text/unicode.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/legacy/legacy_pki.hpp"
#include "runtime/manager/releases/candidate.hpp"
#include "runtime/manager/releases/project_features.hpp"
#include "runtime/manager/releases/release.hpp"

namespace zorv::manager {

namespace {

// Every scope refusal returns this same text, in readbackScope and runOriginalReadback alike, so
// the message does not say which check failed.
constexpr const char* kScope = "privileged reviewed original readback scope and exit verifier required";
// The probe id is appended to this prefix; the result is both the transient unit's name and the
// workspace's last path component.
constexpr const char* kUnitPrefix = "zorv-original-readback-";
// Must appear in the release's requiredManagerFeatures, or readbackScope refuses.
constexpr const char* kReadbackFeature = "unmanaged-owner-readback-v1";
// 16 MiB: the JSON-encoded request written to the service's standard input may not exceed this.
constexpr std::size_t kRequestLimit = 16777216;
// The workspace itself counts as one entry, so 2048 leaves room for 2047 members below it.
constexpr std::size_t kIdentityCapacity = 2048;
// Cap, in bytes, on the diagnostic line, applied after redaction and flattening.
constexpr std::size_t kDiagnosticLimit = 1200;

// Passed as the whole .env of each systemd-run and systemctl call; the service's own environment
// is set separately through the Environment= unit property.
const std::vector<std::string> kChildEnvironment = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};

// A function-local static, so the hook exists before its first use. It stays empty unless
// detail::setReadbackIdentityHook sets one, and prepareWorkspace calls it only when it is set.
std::function<void(std::string_view)>& identityHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

// systemd refuses "{" and "}" in unit names: a braced id would leave a
// workspace behind for a unit that never existed, refusing every retry.
bool unitProbeId(std::string_view id) {
  return managerwire::validUUID(id) && id.find_first_of("{}") == std::string_view::npos;
}

// Callers append ".service" for systemctl and for systemd-run's --unit.
std::string unitName(std::string_view probeId) { return kUnitPrefix + std::string(probeId); }

// The backend account may not be root (uid or gid 0), may not have either id at 4294967295 (-1 as
// a 32-bit id), and may not share the operator's uid; the gid is not compared with any operator
// value.
bool separateAccount(const Config& config, const PrivateSettings& s) {
  constexpr std::uint32_t kNoId = 4294967295U;
  return s.uid != 0 && s.gid != 0 && s.uid != kNoId && s.gid != kNoId && s.uid != config.operatorUid;
}

// Gathers every precondition into one boolean: probe id, request validity, platform, production
// mode, layout roots, project and profile, build id, release name and sqlite storage. Any mismatch
// yields kScope, and only after all of them pass is the feature list consulted.
Status readbackScope(const Config& config, const Release& release, const PrivateSettings& settings,
                     const handover::Request& request, const LegacyPaths& paths) {
  // The three roots must equal the paths that the unit will be given, because unitProperties
  // builds InaccessiblePaths from paths, not from config.
  if (!unitProbeId(request.probeId) || !request.Validate() ||
      (config.platform != "linux-amd64" && config.platform != "linux-arm64") || !config.production() ||
      config.releaseRoot != paths.releaseRoot || config.stateRoot != paths.stateRoot ||
      config.runtimeDataRoot != paths.runtimeDataRoot || request.projectId != config.identity.projectId ||
      request.profileId != config.identity.profileId ||
      request.candidateBuildId != release.manifest.buildId || !identifierPattern.matches(release.name) ||
      !release.manifest.runtime || release.manifest.runtime->storageProvider != "sqlite" ||
      !separateAccount(config, settings)) {
    return fail(kScope);
  }
  // A release without requiredManagerFeatures is treated as an empty list; that list lacks the
  // readback feature, so the check fails.
  return requireProjectFeatures({kReadbackFeature},
                                release.manifest.runtime->requiredManagerFeatures.value_or(FeatureList{}));
}

// The service runs under the backend uid and gid with no supplementary groups, capabilities or new
// privileges. It sees the materialised identity under workspace/pki read-only and cannot reach the
// manager's config, state and data roots or the Docker sockets. A leading "-" in InaccessiblePaths
// lets systemd skip a path that does not exist.
std::vector<std::string> unitProperties(const std::string& unit, const std::string& workspace,
                                        const PrivateSettings& settings, const LegacyPaths& paths) {
  // RuntimeMaxSec=140s is below the default runLimit of 155s, so with default options the unit
  // reaches its own limit before the caller's context ends the run. UnsetEnvironment drops loader
  // and Go runtime variables and the ZORV_GO secrets from the service.
  return {
      "Type=exec",
      "User=" + std::to_string(settings.uid),
      "Group=" + std::to_string(settings.gid),
      "SupplementaryGroups=",
      "UMask=0077",
      "RuntimeDirectory=" + unit,
      "RuntimeDirectoryMode=0700",
      "WorkingDirectory=" + workspace,
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6",
      "PrivateTmp=yes",
      "PrivateDevices=yes",
      "ProtectSystem=strict",
      "ProtectHome=yes",
      "ReadOnlyPaths=" + workspace + "/pki",
      "NoNewPrivileges=yes",
      "CapabilityBoundingSet=",
      "AmbientCapabilities=",
      "RestrictSUIDSGID=yes",
      "RestrictNamespaces=yes",
      "LockPersonality=yes",
      "ProtectKernelTunables=yes",
      "ProtectKernelModules=yes",
      "ProtectKernelLogs=yes",
      "ProtectControlGroups=yes",
      "ProtectProc=invisible",
      "ProcSubset=pid",
      "InaccessiblePaths=-" + paths.configDir + " -" + paths.stateRoot + " -" + paths.runtimeDataRoot +
          " -/run/zorv-runtime-manager -/run/docker.sock -/var/run/docker.sock",
      "RuntimeMaxSec=140s",
      "TimeoutStartSec=10s",
      "TimeoutStopSec=15s",
      "KillMode=control-group",
      "SendSIGKILL=yes",
      "MemoryMax=384M",
      "TasksMax=32",
      "LimitNOFILE=128",
      "LimitCORE=0",
      "UnsetEnvironment=LD_PRELOAD LD_LIBRARY_PATH LD_AUDIT GODEBUG GOTRACEBACK GOCOVERDIR "
      "ZORV_GO_AUTH_SECRET "
      "ZORV_GO_DATABASE_URL ZORV_GO_MANAGER_SECRET ZORV_GO_BACKUP_PASSPHRASE",
      "Environment=HOME=" + workspace + " TMPDIR=/tmp LANG=C.UTF-8 PATH=/usr/bin:/bin",
  };
}

// Every entry of the workspace, itself included as "", relative to it;
// nothing but directories and regular files, never more than the capacity.
Result<std::vector<std::string>> identityEntries(const fs::Root& workspace) {
  // The workspace itself, written as "", is the first entry and counts against the capacity.
  std::vector<std::string> entries{""};
  // A stack of directories still to be listed, so the walk is depth-first.
  std::vector<std::string> directories{""};
  while (!directories.empty()) {
    std::string dir = std::move(directories.back());
    directories.pop_back();
    // The workspace is opened by its path; every deeper directory is opened beneath the root with
    // O_NOFOLLOW. A directory that was replaced by a link after its lstat therefore fails to open
    // instead of being entered.
    fs::File handle =
        ZORV_TRY(dir.empty() ? fs::openDirectory(workspace.path())
                             : workspace.openNoLinks(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK));
    // Asking for one name more than the capacity keeps a single huge directory bounded, while the
    // count below still detects the overflow.
    auto names = ZORV_TRY(fs::readDirNames(handle, kIdentityCapacity + 1));
    for (const std::string& name : names) {
      std::string rel = dir.empty() ? name : dir + "/" + name;
      // lstat rather than stat: a symlink is seen as itself and refused, never followed.
      fs::FileInfo info = ZORV_TRY(workspace.lstat(rel));
      if (info.isSymlink()) return fail("link in new original readback identity");
      if (!info.isDir() && !info.isRegular()) return fail("unexpected original readback identity member");
      entries.push_back(rel);
      // Checked after each push. With 2046 files in pki/, the entries are the workspace, pki and
      // 2046 files: exactly 2048, which passes. One more file fails.
      if (entries.size() > kIdentityCapacity) return fail("original readback identity exceeds capacity");
      if (info.isDir()) directories.push_back(rel);
    }
  }
  return entries;
}

struct PreparedWorkspace {
  // Failure of any step; created tells the caller whether there is a directory to clean up.
  Status status;
  // Whether this call made the workspace, so that only then it is removed.
  bool created = false;
};

// The steps run in this order: the directory is made with mode 0700, filled, walked, and only then
// chowned. The walk therefore sees the tree before any ownership changes.
PreparedWorkspace prepareWorkspace(std::string_view workspace, const LegacyPKI* pki,
                                   const PrivateSettings& settings) {
  if (pki == nullptr) return {fail("reviewed original OPC UA identity required")};
  // mkdir fails both when the path exists and when its parent is missing. Either way nothing is
  // reused, and created stays false, so the caller removes nothing.
  if (!fs::mkdir(workspace, 0700)) {
    return {
        fail("new original readback workspace required; inspect the previous probe instead of replacing it")};
  }
  const std::string ws(workspace);
  // From this point created is true: every failure leaves behind a directory this call made, which
  // the caller then removes.
  if (Status st = pki->Materialize(text::join(ws, "pki")); !st) return {st, true};
  // Runs between materialising and walking, so anything a test plants here is seen by the walk.
  if (identityHook()) identityHook()(ws);
  auto root = fs::Root::open(ws);
  if (!root) return {fail(root.error()), true};
  auto entries = identityEntries(*root);
  if (!entries) return {fail(entries.error()), true};
  // Deepest first, so that the workspace itself changes hands last.
  std::stable_sort(entries->begin(), entries->end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& rel : *entries) {
    // The workspace is chowned through the root's directory handle; every other entry is chowned
    // by its name beneath that root.
    Status st = rel.empty() ? fs::changeOwner(root->dir(), {settings.uid, settings.gid})
                            : root->chown(rel, settings.uid, settings.gid);
    // The error carries the errno of the failed chown and the full path, for example
    // workspace/pki/client.der.
    if (!st) return {fail(Error::sys(st.error().sysErrno(), "chown", text::join(ws, rel))), true};
  }
  return {ok(), true};
}

// Removes the workspace beneath its parent, never through a link.
void removeWorkspace(const std::string& workspace) {
  // If the parent cannot be opened, nothing is removed; a removal error is ignored either way.
  if (auto parent = fs::openDirectoryPath(text::dir(workspace))) {
    (void)fs::removeTreeAt(*parent, text::base(workspace));
  }
}

// Validates the release again by name and compares its manifest digest with the one already held.
// A failed validation or any digest difference yields the caller's message in changed.
Status sameCandidate(const Context& ctx, const Config& config, const Release& release, const char* changed) {
  auto again = ValidateRelease(ctx, release.name, config);
  if (!again || again->manifestSha256 != release.manifestSha256) return fail(changed);
  return ok();
}

// Standard output and standard error are each bounded at candidateOutput::kLimit; going past that
// bound is an error.
process::RunOptions candidateCapture() {
  auto bound = [] {
    return process::Capture(candidateOutput::kLimit, Error::msg("candidate check output exceeds limit"));
  };
  return process::RunOptions(bound(), bound());
}

// strictJSON parses standard output into a Report, and Validate compares that report with the
// request. Either failure gives the single not-exact message.
Result<handover::Report> acceptedReport(const process::RunResult& run, const handover::Request& request) {
  handover::Report report;
  if (!strictJSON(run.output, report) || !report.Validate(request)) {
    return fail("original readback did not return an exact complete readonly proof");
  }
  return report;
}

// After a failed run: the unit is stopped and its end confirmed, under a
// limit of its own, since the caller's context may be what ended the run.
Status failedReadback(const handover::Request& request, const process::RunResult& run,
                      const ReadbackOptions& options, bool& keepWorkspace) {
  // The query below runs under this limited context as well, so the whole stop-and-confirm
  // sequence is bounded by stopLimit alone.
  auto [limited, cancel] = Context::background().withTimeout(options.stopLimit);
  process::Command stop{.program = options.tools.systemctl,
                        .args = {"stop", unitName(request.probeId) + ".service"},
                        .env = kChildEnvironment};
  (void)process::run(limited, stop, candidateCapture());
  // The stop's own result is ignored; only the exit query decides. An unconfirmed exit sets
  // keepWorkspace, so the next run with this probe id meets the existing workspace and is refused.
  if (!originalReadbackExited(limited, request.probeId, options)) {
    keepWorkspace = true;
    return fail("original readback failed and its process exit is unconfirmed; no new owner may start");
  }
  // With the exit confirmed, the error carries the redacted diagnostic from standard error, or the
  // fallback text when none is left.
  return fail("original manual inputs or readonly session closure not verified; no new owner may start: " +
              readbackDiagnostic(run.errorOutput, request));
}

// The verifier runs before the service and again after the report is accepted. Together with the
// call in runOriginalReadback, that is three calls on success and two when the run fails.
Result<handover::Report> runInWorkspace(const Context& ctx, const Config& config, const Release& release,
                                        const handover::Request& request,
                                        const std::vector<std::string>& arguments,
                                        const readbackExitVerifier& verifier, const ReadbackOptions& options,
                                        bool& keepWorkspace) {
  ZORV_TRY(verifier(ctx));
  std::string input = json::encode(request);
  // The size is checked before any process starts, so an oversized request fails without launching
  // systemd-run.
  if (input.size() > kRequestLimit) return fail("bounded private original readback request required");
  process::RunOptions capture = candidateCapture();
  capture.input = std::move(input);
  capture.grace = options.outputGrace;
  // The run limit derives from the caller's context, so cancelling ctx also ends the run.
  auto [limited, cancel] = ctx.withTimeout(options.runLimit);
  process::RunResult run = process::run(
      limited, {.program = options.tools.systemdRun, .args = arguments, .env = kChildEnvironment}, capture);
  // Any failed run status, whether from the service or from systemd-run itself, takes the
  // stop-and-confirm path.
  if (!run.status) return fail(failedReadback(request, run, options, keepWorkspace).error());
  handover::Report report = ZORV_TRY(acceptedReport(run, request));
  ZORV_TRY(verifier(ctx));
  // The candidate is checked again after the run, so a release that changed while the service ran
  // fails even when the report is valid.
  ZORV_TRY(sameCandidate(ctx, config, release, "signed candidate changed during original readback"));
  return report;
}

}  // namespace

namespace detail {
// The hook is replaced, not added to; passing nullptr leaves it empty.
void setReadbackIdentityHook(std::function<void(std::string_view)> hook) { identityHook() = std::move(hook); }
}  // namespace detail

// Scope is checked first, so no argument list exists for an out-of-scope request.
Result<std::vector<std::string>> originalReadbackArguments(const Config& config, const Release& release,
                                                           const PrivateSettings& settings,
                                                           const handover::Request& request,
                                                           const LegacyPaths& paths) {
  ZORV_TRY(readbackScope(config, release, settings, request, paths));
  const std::string unit = unitName(request.probeId);
  // The workspace is readbackRoot joined with the unit name. In the production layout this is
  // /run/<unit>, the same path as the unit's RuntimeDirectory.
  const std::string workspace = text::join(paths.readbackRoot, unit);
  // --wait and --pipe keep systemd-run until the service ends and connect the service's standard
  // streams to this process. --collect lets a failed unit be unloaded once it ends.
  std::vector<std::string> args = {"--quiet", "--no-ask-password", "--wait",
                                   "--pipe",  "--collect",         "--unit=" + unit + ".service"};
  for (std::string& p : unitProperties(unit, workspace, settings, paths)) args.push_back("--property=" + p);
  // After "--" comes the candidate's own zorv-runtime binary under releaseRoot/releaseName,
  // pointed at the read-only pki directory.
  args.insert(args.end(), {"--", text::join(text::join(config.releaseRoot, release.name), "bin/zorv-runtime"),
                           "verify-legacy-release", "--data-root", workspace + "/pki", "--confirmed"});
  return args;
}

Status prepareReadbackIdentity(std::string_view workspace, const LegacyPKI* pki,
                               const PrivateSettings& settings) {
  return prepareWorkspace(workspace, pki, settings).status;
}

Result<handover::Report> runOriginalReadback(const Context& ctx, const Config& config, const Release& release,
                                             const PrivateSettings& settings,
                                             const handover::Request& request, const LegacyPKI* pki,
                                             const readbackExitVerifier& verifier,
                                             const ReadbackOptions& options) {
  // Every refusal here yields the same kScope text. Scope is checked before euid, so an
  // out-of-scope request and a non-root caller look alike to the caller.
  auto arguments = originalReadbackArguments(config, release, settings, request, *options.paths);
  if (!arguments || ::geteuid() != 0 || !verifier || pki == nullptr ||
      pki->Receipt().certificateSha256 != request.clientCertificateSha256) {
    return fail(kScope);
  }
  // The first verifier call, made before anything is created.
  ZORV_TRY(verifier(ctx));
  ZORV_TRY(sameCandidate(ctx, config, release, "signed readback candidate changed"));
  const std::string workspace = text::join(options.paths->readbackRoot, unitName(request.probeId));
  // Any existing entry refuses, whether a file, a directory or a link, and so does an lstat error
  // other than not-found. A workspace kept after an unconfirmed run therefore blocks every retry
  // until it is recovered by hand.
  if (auto seen = fs::lstat(workspace); seen || !seen.error().isNotFound()) {
    return fail("original readback probe workspace already exists; explicit recovery required");
  }
  PreparedWorkspace prepared = prepareWorkspace(workspace, pki, settings);
  if (!prepared.status) {
    // Only a workspace this call created is removed; after a mkdir refusal the path stays as it
    // was.
    if (prepared.created) removeWorkspace(workspace);
    return fail(prepared.status.error());
  }
  bool keepWorkspace = false;
  auto report = runInWorkspace(ctx, config, release, request, *arguments, verifier, options, keepWorkspace);
  // The workspace is removed on success and after a confirmed failure; it is kept only when the
  // exit could not be confirmed.
  if (!keepWorkspace) removeWorkspace(workspace);
  return report;
}

std::string readbackDiagnostic(std::string_view text, const handover::Request& request) {
  std::string out(text);
  auto redact = [&out](const std::string& secret) {
    if (secret.empty()) return;
    // The search resumes 10 characters past the match, the length of "[redacted]", so the
    // replacement text is not searched again.
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 10)) {
      out.replace(at, secret.size(), "[redacted]");
    }
  };
  // Passwords are redacted before the username of the same group. With user admin and password
  // admin-pass, "admin:admin-pass" becomes "admin:[redacted]" and then "[redacted]:[redacted]".
  // The other order would leave "-pass" visible.
  for (const handover::Group& group : request.catalog.groups.value_or(std::vector<handover::Group>{})) {
    redact(group.connection.password);
    redact(group.connection.username);
  }
  std::string line;
  // Newline, carriage return and tab become spaces. Other bytes below 32 and DEL are dropped, and
  // bytes from 128 up are kept.
  for (char c : out) {
    if (c == '\n' || c == '\r' || c == '\t') {
      line += ' ';
    } else if (static_cast<unsigned char>(c) >= 32 && c != 127) {
      line += c;
    }
  }
  // The text is cut to 1200 bytes before trimming, so the result can be shorter than the cap.
  std::string kept(text::trimSpace(std::string_view(line).substr(0, kDiagnosticLimit)));
  // An empty result, for example from "\n\x01\t", gives the fixed fallback text.
  return kept.empty() ? "readonly helper failed without diagnostics" : kept;
}

// Asks systemctl show for five properties. Success requires both PIDs to be 0, ActiveState
// inactive or failed, and SubState dead or failed.
Status originalReadbackExited(const Context& ctx, std::string_view probeId, const ReadbackOptions& options) {
  if (!managerwire::validUUID(probeId)) return fail("fresh scoped original readback probe UUID required");
  auto [limited, cancel] = ctx.withTimeout(options.showLimit);
  process::Command show{
      .program = options.tools.systemctl,
      .args = {"show", unitName(probeId) + ".service",
               "--property=LoadState,ActiveState,SubState,MainPID,ControlPID", "--no-pager"},
      .env = kChildEnvironment};
  // The command's status is not checked here: systemctl show can fail for a unit that no longer
  // exists, and that case is judged by LoadState below.
  process::RunResult run = process::run(limited, show, candidateCapture());
  std::map<std::string, std::string, std::less<>> state;
  std::string_view rest = run.output;
  // Each line is split at its first '='. A line without one becomes a key with an empty value, and
  // empty lines are skipped.
  while (!rest.empty()) {
    std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.empty()) continue;
    std::size_t eq = std::min(line.find('='), line.size());
    std::string_view value = eq < line.size() ? line.substr(eq + 1) : std::string_view();
    // A key that appears twice is refused, instead of letting one of its values win.
    if (!state.emplace(std::string(line.substr(0, eq)), std::string(value)).second) {
      return fail("ambiguous old readback process state");
    }
  }
  auto value = [&state](std::string_view key) {
    auto it = state.find(key);
    // A missing key reads as empty, which fails every comparison below; for example, an absent
    // MainPID is not "0".
    return it == state.end() ? std::string() : it->second;
  };
  const std::string active = value("ActiveState");
  const std::string sub = value("SubState");
  // A failed command is accepted only with LoadState=not-found. For example, a unit that is
  // loaded, inactive and dead with exit status 1 is still refused.
  if ((!run.status && value("LoadState") != "not-found") || value("MainPID") != "0" ||
      value("ControlPID") != "0" || (active != "inactive" && active != "failed") ||
      (sub != "dead" && sub != "failed")) {
    return fail("previous read-only probe exit is unconfirmed; no new owner may start");
  }
  return ok();
}

}  // namespace zorv::manager
