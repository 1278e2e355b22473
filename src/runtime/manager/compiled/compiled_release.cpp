/*
 * Turns a staged compiled payload and its transfer's signed envelope into a sealed, read-only
 * release directory under the release root, and checks such directories afterwards.
 * promoteCompiled derives the release name from the build id and the manifest digest. It reuses an
 * existing directory of that name. Otherwise it fills a private ".compiled-" workspace, seals its
 * modes, syncs, and renames the workspace onto the name without replacing anything. Workspaces
 * left behind are kept in a process-wide, mutex-guarded set for retryCompiledWorkspaceRemovals.
 * Validation goes through compiledChecks in a fixed order: purpose, graph signature, payload
 * directory and trust, native contracts, admission records, top-level names, and last the build
 * report.
 */
#include "runtime/manager/compiled/compiled_release.hpp"

#include <fcntl.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/encoding/encoding.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/tree.hpp"
#include "base/io/reader.hpp"
#include "base/text/paths.hpp"
#include "core/presentation/directory_check.hpp"
#include "core/presentation/manifest.hpp"
#include "core/presentation/native_admission.hpp"
#include "runtime/manager/compiled/compiled_graph.hpp"
#include "runtime/manager/compiled/compiled_transfer.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/durable_unix.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/releases/compatibility.hpp"
#include "runtime/manager/releases/package.hpp"
#include "runtime/manager/releases/payload.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

namespace {

// compiledPayloadRoot adds "payload" only for manifests of this format.
constexpr int kCompiledFormat = 5;
// 2 << 20 is 2 MiB, the read cap for each envelope file copied from the transfer.
constexpr std::size_t kEnvelopeFileLimit = 2 << 20;
// writeAdmissions and checkAdmissions both read the native descriptor under this same cap, so the
// two compute their records from the same bytes.
constexpr std::size_t kDescriptorLimit = 708;
// 4 << 20 is 4 MiB; the report is written and read back under this one limit.
constexpr std::size_t kBuildReportLimit = 4 << 20;
// O_NOFOLLOW makes a link swapped in after the lstat fail to open instead of being followed;
// O_DIRECTORY makes a non-directory fail too.
constexpr int kChildDirectory = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
// A FIFO swapped in must not hold a seal up.
constexpr int kChildFile = O_RDONLY | O_NOFOLLOW | O_NONBLOCK;

// checkAdmissions adds these names to the allowed top-level set only after their bytes match.
constexpr std::string_view kAdmission = "admission.bin";
constexpr std::string_view kViewerAdmission = "viewer-admission.bin";

std::span<const std::uint8_t> bytesOf(const std::string& s) { return encoding::bytesOf(s); }

// Builds walk-relative paths: ("", "bin") gives "bin", and ("bin", "x") gives "bin/x".
std::string childOf(const std::string& relative, const std::string& name) {
  return relative.empty() ? name : relative + "/" + name;
}

// openAt names the file by its bare name; errors further down want the path.
Result<fs::File> openChild(const fs::File& dir, const std::string& name, int flags) {
  auto opened = fs::openAt(dir.fd(), name, flags);
  if (!opened) return fail(opened.error().wrap("open " + text::join(dir.name(), name)));
  // The File carries the joined name, so nested openChild calls build up the full path for later
  // error messages.
  return fs::File(opened->release(), text::join(dir.name(), name));
}

// Calls visit for every entry beneath dir, parents before children, a link
// never followed; a directory is descended into once visit accepted it.
using EntryVisit = std::function<Status(const fs::File& dir, const std::string& name,
                                        const std::string& relative, const fs::FileInfo& info)>;

Status walkBeneath(const fs::File& dir, const std::string& relative, const EntryVisit& visit) {
  // The first error from listing, lstat, visit or a nested walk stops the whole walk and is
  // returned.
  const std::vector<std::string> names = ZORV_TRY(fs::readDirNames(dir));
  for (const std::string& name : names) {
    // lstatAt reports a link as a link, so isDir below is false for it and the walk never descends
    // through one.
    const fs::FileInfo info = ZORV_TRY(fs::lstatAt(dir, name));
    const std::string child = childOf(relative, name);
    ZORV_TRY(visit(dir, name, child, info));
    if (!info.isDir()) continue;
    const fs::File sub = ZORV_TRY(openChild(dir, name, kChildDirectory));
    ZORV_TRY(walkBeneath(sub, child, visit));
  }
  return ok();
}

// Keys carry the "payload/" prefix because the seal walk's relative paths start at the workspace
// root: artifact "bin/zorv-webview" becomes "payload/bin/zorv-webview".
std::set<std::string> executableSet(const presentation::Manifest& graph) {
  std::set<std::string> out;
  for (const presentation::Artifact& a : graph.artifacts) {
    if (a.role == presentation::role::backend || a.role == presentation::role::webviewHost ||
        a.role == presentation::role::nativeLauncher) {
      out.insert("payload/" + a.path);
    }
  }
  return out;
}

Status copyEnvelopeFile(const std::string& from, const std::string& to, std::string_view name) {
  // The file is copied byte for byte; validation later digests the copied manifest.json, so the
  // name it derives matches the one used here.
  const std::string bytes = ZORV_TRY(readBoundedFile(text::join(from, name), kEnvelopeFileLimit));
  io::BytesReader reader(bytes);
  return writeNewFile(text::join(to, name), reader, bytes.size(), 0444);
}

Status writeRecord(const std::string& path, const std::vector<std::uint8_t>& record) {
  io::BytesReader reader{std::span<const std::uint8_t>(record)};
  return writeNewFile(path, reader, record.size(), 0444);
}

// Reads the native descriptor from the already renamed payload and writes the Manager admission. A
// viewer admission is written only when the native abi is 2. checkAdmissions re-encodes both
// records from the same inputs and demands equal bytes.
Status writeAdmissions(const std::string& workspace, std::string_view manifestSha256,
                       const presentation::Manifest& graph) {
  const std::string descriptor = ZORV_TRY(
      readBoundedFile(text::join(workspace, "payload/" + graph.native->metadataPath), kDescriptorLimit));
  const auto record =
      ZORV_TRY(presentation::encodeNativeAdmission(bytesOf(descriptor), manifestSha256, 1, graph));
  ZORV_TRY(writeRecord(text::join(workspace, kAdmission), record));
  if (graph.native->abi != 2) return ok();
  const auto viewer =
      ZORV_TRY(presentation::EncodeNativeViewerAdmission(bytesOf(descriptor), manifestSha256, graph));
  return writeRecord(text::join(workspace, kViewerAdmission), viewer);
}

// Runs the common release validation for the device purpose, with compatibleCompiledStage as the
// manifest check and validateCompiledRelease as the compiled part. Both a freshly promoted release
// and a reused one go through this.
Result<Release> validatePromoted(const Context& ctx, const Config& config, std::string_view name,
                                 const Identity& identity) {
  return validateReleaseExpectedForPurpose(
      ctx, name, checkTrustedPath,
      [&config](const Manifest& m) { return compatibleCompiledStage(config, m); }, &identity,
      releaseValidationPurpose::purposeDevice, config, validateCompiledRelease);
}

}  // namespace

std::string compiledPayloadRoot(const Config& config, const Release& release) {
  std::string dir = text::join(config.releaseRoot, release.name);
  // With releaseRoot "/r" and name "b-x", format 5 yields "/r/b-x/payload"; any other format
  // yields "/r/b-x".
  if (release.manifest.formatVersion == kCompiledFormat) return text::join(dir, "payload");
  return dir;
}

BuildReport compiledReport(const Manifest& release, const presentation::Manifest& graph) {
  BuildReport r;
  r.formatVersion = 1;
  r.projectId = release.projectId;
  r.profileId = release.profileId;
  r.buildId = release.buildId;
  r.toolchainDigest = release.compiler.digest;
  r.protocolVersion = release.protocolVersion;
  // Splits at the first dash: "linux-amd64" gives os "linux" and arch "amd64". Without a dash, os
  // takes the whole string and arch keeps its default.
  const auto dash = graph.platform.find('-');
  r.host.os = graph.platform.substr(0, dash);
  if (dash != std::string::npos) r.host.arch = graph.platform.substr(dash + 1);
  // The runtime field is copied only when the manifest sets one.
  if (release.runtime) r.runtime = *release.runtime;
  for (const presentation::Artifact& a : graph.artifacts) {
    // Artifacts keep graph order, and checkReport's comparison depends on that order.
    r.artifacts.push_back({.file = "payload/" + a.path, .bytes = a.bytes, .sha256 = a.sha256});
  }
  r.initialization = release.initialization;
  return r;
}

// Starts with the root's mode, then walks every entry. Each entry is opened by name relative to
// its parent and changed through its own descriptor, so a name swapped during the walk cannot
// redirect the chmod.
Status sealCompiledWorkspace(std::string_view directory, const presentation::Manifest& graph) {
  const std::set<std::string> executables = executableSet(graph);
  const fs::File root = ZORV_TRY(fs::openDirectory(directory));
  ZORV_TRY(root.chmod(0555));
  return walkBeneath(root, "",
                     [&](const fs::File& dir, const std::string& name, const std::string& relative,
                         const fs::FileInfo& info) -> Status {
                       // A link anywhere fails the whole seal rather than being skipped.
                       if (info.isSymlink()) return fail("symlink in compiled workspace: " + relative);
                       const fs::File entry =
                           ZORV_TRY(openChild(dir, name, info.isDir() ? kChildDirectory : kChildFile));
                       // Relative paths such as "payload/bin/x" are matched against
                       // executableSet's keys; a directory gets 0555 before the walk descends into
                       // it.
                       return entry.chmod(info.isDir() || executables.contains(relative) ? 0555 : 0444);
                     });
}

namespace {

// The workspaces this process finished with but could not remove. Every
// maker of a workspace holds the activation lock until it is done with it,
// as every pass that retries the removal does, so each one listed is dead.
struct UnremovedWorkspaces {
  // Guards paths for both the listing in removeCompiledWorkspace and the retry loop.
  std::mutex mu;
  // Full workspace paths as passed to removeCompiledWorkspace.
  std::set<std::string> paths;
};

UnremovedWorkspaces& unremovedWorkspaces() {
  // A function-local static, built on first use and shared by every caller in the process.
  static UnremovedWorkspaces listed;
  return listed;
}

void removeWorkspaceTree(std::string_view directory) {
  // A sealed tree is read-only; the modes go first so that nothing in it
  // resists the removal, whoever runs it.
  if (auto root = fs::openDirectory(directory)) {
    (void)root->chmod(0700);
    (void)walkBeneath(*root, "",
                      [](const fs::File& dir, const std::string& name, const std::string&,
                         const fs::FileInfo& info) -> Status {
                        // Only directories are opened up: removing an entry needs write permission
                        // on its parent, not on the entry itself.
                        if (info.isDir()) {
                          if (auto sub = openChild(dir, name, kChildDirectory)) (void)sub->chmod(0700);
                        }
                        return ok();
                      });
  }
  (void)fs::removeAll(directory);
}

}  // namespace

void removeCompiledWorkspace(std::string_view directory) {
  removeWorkspaceTree(directory);
  // A path is forgotten only on a definite not-found; an entry still there or any other lstat
  // error lists it for retry.
  Result<fs::FileInfo> left = fs::lstat(directory);
  if (!left && left.error().isNotFound()) return;
  UnremovedWorkspaces& listed = unremovedWorkspaces();
  const std::lock_guard lock(listed.mu);
  listed.paths.emplace(directory);
}

void retryCompiledWorkspaceRemovals(std::string_view releaseRoot) {
  UnremovedWorkspaces& listed = unremovedWorkspaces();
  const std::lock_guard lock(listed.mu);
  // The trailing slash keeps "/r" from matching "/rx/.compiled-a" while still matching
  // "/r/.compiled-a".
  const std::string beneath = std::string(releaseRoot) + "/";
  // The lock is held through every removal, so a concurrent removeCompiledWorkspace waits rather
  // than racing the set.
  for (auto it = listed.paths.begin(); it != listed.paths.end();) {
    if (!it->starts_with(beneath)) {
      ++it;
      continue;
    }
    removeWorkspaceTree(*it);
    Result<fs::FileInfo> left = fs::lstat(*it);
    // erase returns the next iterator; a path that still exists is kept for a later pass.
    it = !left && left.error().isNotFound() ? listed.paths.erase(it) : std::next(it);
  }
}

Result<Release> promoteCompiled(const Context& ctx, const Manager& manager, std::string_view stagedPayload,
                                const compiledTransfer& transfer, const Manifest& release,
                                const presentation::Manifest& graph) {
  const Config& config = manager.config;
  const std::string from = ZORV_TRY(transferDirectory(config, transfer.status.transferId));
  const std::string manifestBytes =
      ZORV_TRY(readBoundedFile(text::join(from, "manifest.json"), kTransferManifestReadLimit));
  // The digest of the exact envelope bytes goes into the name and into the admissions, so an
  // identical manifest always maps to the same target.
  const std::string digest = manifestDigest(manifestBytes);
  const std::string name = ZORV_TRY(releaseName(release.buildId, digest));
  const std::string target = text::join(config.releaseRoot, name);
  auto existing = fs::lstat(target);
  // Any entry of that name, of any type, goes to validation and is reused. The staged payload is
  // left where it is.
  if (existing) return validatePromoted(ctx, config, name, transfer.identity);
  // An lstat failure other than not-found is returned; nothing is built.
  if (!existing.error().isNotFound()) return fail(existing.error());

  // The workspace sits in the release root itself, so the final rename stays within one directory.
  const std::string workspace = ZORV_TRY(createPrivateDirectory(config.releaseRoot, ".compiled-"));
  // The destructor runs on every return after this point, error or success. After a successful
  // rename the workspace path is gone, so removal finds nothing and lists nothing.
  struct Removal {
    std::string path;
    ~Removal() { removeCompiledWorkspace(path); }
  } removal{workspace};
  // The payload is moved, not copied. From here on a failure removes it together with the
  // workspace.
  ZORV_TRY(fs::rename(stagedPayload, text::join(workspace, "payload")));
  for (std::string_view file :
       {"manifest.json", "manifest.sig", "compiled-presentation.json", "compiled-presentation.sig"}) {
    ZORV_TRY(copyEnvelopeFile(from, workspace, file));
  }
  // Written indented, which is the form checkReport's byte comparison expects first.
  ZORV_TRY(manager.write(text::join(workspace, "build-report.json"),
                         json::encode(compiledReport(release, graph), true), 0444, kBuildReportLimit));
  if (graph.native) ZORV_TRY(writeAdmissions(workspace, digest, graph));
  // Sealing comes after every write, because the root's 0555 mode would otherwise stand in the way
  // of creating more files in it.
  ZORV_TRY(sealCompiledWorkspace(workspace, graph));
  // The seal's mode changes reach the disk with everything else in the
  // file system, before the release can appear under its name.
  ZORV_TRY(fs::syncFileSystem(config.releaseRoot));
  // If another promotion got the name meanwhile, this fails instead of replacing that release.
  ZORV_TRY(fs::renameNoReplace(workspace, target));
  // Makes the new name itself durable in the release root.
  ZORV_TRY(syncDirectory(config.releaseRoot));
  // A release that fails here stays in place under its name, and the next promotion of the same
  // manifest validates it again.
  return validatePromoted(ctx, config, name, transfer.identity);
}

namespace {

// The payload's entries as the directory check's walk found them: the
// first that breaks the trust rule, in walk order.
struct PayloadTrust {
  // Chooses which trust rule checkTrustedEntry applies.
  bool production = false;
  // Only the first failure is kept; entries seen after it are ignored.
  std::optional<Error> first;

  void see(const fs::FileInfo& info) {
    if (first) return;
    if (Status s = checkTrustedEntry(info, production); !s) first = s.error();
  }
};

// Every entry of the release passes the trust rule, in walk order: the
// release directory and its ancestors through the caller's function, once,
// and each entry beneath it by itself. The payload's entries were seen by
// the directory check's walk; the rest are walked here.
Status trustWalk(const TrustCheck& trust, const std::string& dir, const PayloadTrust& payload) {
  // The caller's function sees only the release directory, once, with its ancestors left to it;
  // entries below are checked by checkTrustedEntry alone.
  ZORV_TRY(trust(dir, payload.production));
  const fs::File root = ZORV_TRY(fs::openDirectory(dir));
  const EntryVisit visit = [&payload](const fs::File&, const std::string&, const std::string&,
                                      const fs::FileInfo& info) {
    return checkTrustedEntry(info, payload.production);
  };
  for (const std::string& name : ZORV_TRY(fs::readDirNames(root))) {
    const fs::FileInfo info = ZORV_TRY(fs::lstatAt(root, name));
    ZORV_TRY(visit(root, name, name, info));
    if (!info.isDir()) continue;
    // The payload's own entry was checked just above. Its contents are not walked again; the
    // verdict recorded during the directory check is reported here, at the payload's place in walk
    // order.
    if (name == "payload") {
      if (payload.first) return fail(*payload.first);
      continue;
    }
    const fs::File sub = ZORV_TRY(openChild(root, name, kChildDirectory));
    ZORV_TRY(walkBeneath(sub, name, visit));
  }
  return ok();
}

Status requireRecord(const std::string& path, const std::vector<std::uint8_t>& expected,
                     std::string_view refusal) {
  // A missing file, a failed or oversized read and differing bytes all give the same refusal text.
  auto stored = readBoundedFile(path, presentation::kNativeAdmissionBytes);
  if (!stored || *stored != std::string(expected.begin(), expected.end())) return fail(std::string(refusal));
  return ok();
}

// Recomputes the records from the release's own descriptor and manifest digest. Names go into
// allowed only after a match, so an admission file beside a graph without a native part, or a
// viewer admission when abi is not 2, remains unexpected metadata.
Status checkAdmissions(const std::string& dir, std::string_view manifestSha256,
                       const presentation::Manifest& graph, std::set<std::string>& allowed) {
  const std::string descriptor =
      ZORV_TRY(readBoundedFile(text::join(dir, "payload/" + graph.native->metadataPath), kDescriptorLimit));
  const auto record =
      ZORV_TRY(presentation::encodeNativeAdmission(bytesOf(descriptor), manifestSha256, 1, graph));
  ZORV_TRY(requireRecord(text::join(dir, kAdmission), record, "compiled native Manager admission differs"));
  allowed.emplace(kAdmission);
  if (graph.native->abi != 2) return ok();
  const auto viewer =
      ZORV_TRY(presentation::EncodeNativeViewerAdmission(bytesOf(descriptor), manifestSha256, graph));
  ZORV_TRY(
      requireRecord(text::join(dir, kViewerAdmission), viewer, "compiled native Viewer admission differs"));
  allowed.emplace(kViewerAdmission);
  return ok();
}

Status checkReport(const std::string& dir, const Manifest& release, const presentation::Manifest& graph) {
  constexpr std::string_view kDiffers = "compiled release report differs from signed graph";
  auto bytes = readBoundedFile(text::join(dir, "build-report.json"), kBuildReportLimit);
  if (!bytes) return fail(std::string(kDiffers));
  const BuildReport expected = compiledReport(release, graph);
  // As promotion wrote it (indented, one final newline): nothing to decode.
  std::string_view stored = *bytes;
  // Strips one final newline, which promotion's write leaves after the JSON.
  if (stored.ends_with('\n')) stored.remove_suffix(1);
  if (stored == json::encode(expected, true)) return ok();
  BuildReport decoded;
  // The fallback decodes strictly and compares compact encodings, so a reformatted but equal
  // report passes. Unreadable, missing and non-JSON reports all fail with the same message.
  if (!strictJSON(*bytes, decoded) || json::encode(decoded) != json::encode(expected)) {
    return fail(std::string(kDiffers));
  }
  return ok();
}

Status compiledChecks(const Context& ctx, const CompiledReleaseCheck& check,
                      std::string_view manifestSha256) {
  // Any other purpose value is refused before a single file is read.
  if (check.purpose != releaseValidationPurpose::purposeDevice &&
      check.purpose != releaseValidationPurpose::purposeCollection) {
    return fail("invalid compiled release validation purpose");
  }
  const std::string dir = text::join(check.config.releaseRoot, check.name);
  const std::string graphBytes =
      ZORV_TRY(readBoundedFile(text::join(dir, "compiled-presentation.json"), kCompiledGraphReadLimit));
  const std::string signature =
      ZORV_TRY(readBoundedFile(text::join(dir, "compiled-presentation.sig"), kCompiledSignatureReadLimit));
  const presentation::Manifest graph =
      ZORV_TRY(compiledGraph(graphBytes, bytesOf(signature), check.keys, check.manifest));
  // compiledGraph verified the graph against its identity; the check's walk
  // shows each payload entry to the trust rule on the way.
  PayloadTrust payloadTrust{.production = check.config.production(), .first = {}};
  // The directory check's walk hands each payload entry to payloadTrust, which keeps its first
  // trust failure for trustWalk to report.
  const presentation::nativeBridge bridge = ZORV_TRY(presentation::checkVerifiedDirectoryNative(
      ctx, text::join(dir, "payload"), graph, [&](const fs::FileInfo& info) { payloadTrust.see(info); }));
  ZORV_TRY(trustWalk(check.trust, dir, payloadTrust));
  std::set<std::string> allowed = {
      "manifest.json",     "manifest.sig", "compiled-presentation.json", "compiled-presentation.sig",
      "build-report.json", "payload"};
  // A Windows native part takes precedence over a Linux one; with neither, the protocol is 0 and
  // the contracts are skipped.
  const std::int64_t protocol = graph.windowsNative ? graph.windowsNative->protocol
                                : graph.native      ? graph.native->protocol
                                                    : 0;
  // The contracts bind device validation only; collection accepts a release whose model fails
  // them.
  if (protocol != 0 && check.purpose == releaseValidationPurpose::purposeDevice) {
    ZORV_TRY(requireNativeWidgetLayoutContract(bridge.model, check.manifest));
    ZORV_TRY(requireNativeListContract(bridge.model, check.manifest));
  }
  if (graph.native) ZORV_TRY(checkAdmissions(dir, manifestSha256, graph, allowed));
  const fs::File root = ZORV_TRY(fs::openDirectory(dir));
  const std::vector<std::string> names = ZORV_TRY(fs::readDirNames(root));
  // Every top-level name must be in the set, hidden files included; the set has grown by any
  // admissions that matched.
  for (const std::string& name : names) {
    if (!allowed.contains(name)) return fail("unexpected compiled release metadata");
  }
  // The report is checked last, after every structural rule.
  return checkReport(dir, check.manifest, graph);
}

}  // namespace

CompiledReleaseResult validateCompiledReleaseForPurpose(const Context& ctx,
                                                        const CompiledReleaseCheck& check) {
  // The release is filled in from the check's inputs before any rule runs, so a caller gets it
  // back beside a failing status. Its digest is the same one checkAdmissions uses.
  CompiledReleaseResult out{.release = {.name = std::string(check.name),
                                        .manifest = check.manifest,
                                        .manifestSha256 = manifestDigest(check.manifestBytes)},
                            .status = ok()};
  out.status = compiledChecks(ctx, check, out.release.manifestSha256);
  return out;
}

Result<Release> validateCompiledRelease(const Context& ctx, const CompiledReleaseCheck& check) {
  CompiledReleaseResult r = validateCompiledReleaseForPurpose(ctx, check);
  // Collapses the pair into a Result: the release only when every rule passed.
  if (!r.status) return fail(r.status.error());
  return std::move(r.release);
}

}  // namespace zorv::manager
