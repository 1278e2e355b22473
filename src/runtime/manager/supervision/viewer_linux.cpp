/*
 * The Linux side of the desktop Viewer chooses the release to show, builds the renderer's command,
 * decides whether a new enrollment can be taken without a restart, and stops a running renderer.
 * viewerRelease reads current.json, checks its shape, and validates the named release with the
 * Viewer's trust path and a policy built from viewerConfig; compiled manifests then go on to
 * viewerPresentationRelease. rendererCommand either passes compiled releases to
 * compiledRendererCommand or builds the web or native command itself, using viewerEnvironment.
 * viewerDone pairs a mutex, a condition variable and a flag; the renderer's waiter raises it and
 * stopViewer waits on it.
 */
#include "runtime/manager/supervision/viewer_linux.hpp"

#include <signal.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "base/process/process.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/compiled/compiled_viewer.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/releases/compatibility.hpp"
#include "runtime/manager/releases/release.hpp"
#include "runtime/manager/supervision/viewer.hpp"

namespace zorv::manager {

namespace {

// The largest current.json that viewerRelease will read.
constexpr std::size_t kPointerLimit = 65536;
// Manifests of this format version take the compiled path in both rendererCommand and
// viewerRelease.
constexpr int kCompiledFormatVersion = 5;

// Only exactly 64 characters of 0-9 and a-f pass; an upper-case digest of the right length is
// refused.
bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The native protocol steps and their rollbacks, as pairs of sets.
bool nativeStep(const std::vector<json::Int>& from, const std::vector<json::Int>& to) {
  using P = std::vector<json::Int>;
  // Only these ordered pairs pass, and vectors compare element by element: {31}->{31,32,33}
  // passes, while {31}->{31}, {31,32}->{32,31} and {31}->{31,32,33,34} do not.
  static const std::vector<std::pair<P, P>> steps = {
      {{31}, {31, 32}},
      {{31, 32}, {31}},
      {{31}, {31, 32, 33}},
      {{31, 32}, {31, 32, 33}},
      {{31, 32, 33}, {31}},
      {{31, 32, 33}, {31, 32}},
      {{31, 32, 33}, {31, 32, 33, 34}},
      {{31, 32, 33, 34}, {31, 32, 33}},
  };
  for (const auto& [a, b] : steps) {
    if (from == a && to == b) return true;
  }
  return false;
}

}  // namespace

void viewerDone::raise() {
  {
    std::lock_guard lock(mu_);
    // The flag is set under the same lock the waiter's predicate reads it under, so a waiter
    // between its check and its sleep cannot miss the raise.
    raised_ = true;
  }
  cv_.notify_all();
}

bool viewerDone::raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

Config viewerConfig(const ViewerEnrollment& v) {
  Config c;
  c.mode = v.mode;
  c.identity = {v.projectId, v.profileId};
  c.releaseRoot = v.releaseRoot;
  c.platform = v.platform;
  c.trustedKeys = v.trustedKeys;
  c.backendProtocols = v.backendProtocols;
  c.nativeProtocols = v.nativeProtocols;
  return c;
}

bool viewerDone::wait(const Context& ctx) const {
  // Taking mu_ before notifying means an end of ctx that lands between the waiter's predicate
  // check and its sleep blocks until the waiter sleeps, and then wakes it.
  auto woken = ctx.onDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return raised_ || ctx.done(); });
  // Returns the flag rather than ctx's state, so a raise that comes together with ctx's end still
  // counts as success.
  return raised_;
}

std::vector<std::string> viewerEnvironment() {
  // PATH is always this fixed value; a PATH in the Viewer's own environment is never passed on.
  std::vector<std::string> env{"PATH=/usr/local/bin:/usr/bin:/bin"};
  for (const char* name : {"HOME", "LANG", "LC_ALL", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY",
                           "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE", "DBUS_SESSION_BUS_ADDRESS"}) {
    const char* value = std::getenv(name);
    // Unset and empty values are both left out; for example DISPLAY="" is dropped.
    if (value != nullptr && *value != '\0') env.push_back(fmt::format("{}={}", name, value));
  }
  return env;
}

Result<std::vector<std::string>> viewerNativeArguments(std::string_view stateDirectory,
                                                       const ViewerEnrollment& enrollment) {
  // Any Windows member in the enrollment, even an empty one, refuses the native arguments.
  if (enrollment.windows) return fail("Windows viewer overrides are unavailable on Linux");
  return std::vector<std::string>{"--state",       std::string(stateDirectory),
                                  "--socket",      enrollment.nativeSocketDirectory,
                                  "--backend-uid", std::to_string(enrollment.backendUid)};
}

Result<PreparedRenderer> rendererCommand(std::string_view stateDirectory, const ViewerEnrollment& enrollment,
                                         const Release& release) {
  // Compiled releases are built entirely by compiledRendererCommand, which may also fill
  // `inherited`.
  if (release.manifest.formatVersion == kCompiledFormatVersion) {
    return compiledRendererCommand(stateDirectory, enrollment, release);
  }
  std::vector<std::string> native = ZORV_TRY(viewerNativeArguments(stateDirectory, enrollment));
  const std::string releaseDir = text::join(enrollment.releaseRoot, release.name);
  // A manifest without runtime gives an empty name and falls to the unsupported branch, so the
  // native branch only dereferences runtime when it exists.
  const std::string renderer = release.manifest.runtime ? release.manifest.runtime->defaultRenderer : "";
  process::Command cmd;
  if (renderer == "web") {
    cmd.program = releaseDir + "/bin/zorv-webview";
    cmd.args = {"--state", std::string(stateDirectory), "--url", enrollment.webUrl};
  } else if (renderer == "native") {
    cmd.program = releaseDir + "/bin/zorv-hmi";
    cmd.args = std::move(native);
    if (release.manifest.runtime->nativeFullscreen) cmd.args.emplace_back("--fullscreen");
  } else {
    return fail("selected renderer unsupported");
  }
  // lstat does not follow links, so a symlinked renderer or a directory is refused as missing even
  // if its target would run.
  auto executable = fs::lstat(cmd.program);
  if (!executable || !executable->isRegular()) return fail("selected packaged renderer missing");
  cmd.dir = releaseDir;
  cmd.env = viewerEnvironment();
  // A link to a directory counts: releases may share their libraries.
  const std::string lib = releaseDir + "/lib";
  // stat follows links, so a link to a directory adds the path, while a plain file or a dangling
  // link adds nothing.
  if (auto info = fs::stat(lib); info && info->isDir()) cmd.env.push_back("LD_LIBRARY_PATH=" + lib);
  // Non-compiled renderers receive no descriptors beyond 0 to 2.
  return PreparedRenderer{.command = std::move(cmd), .inherited = {}};
}

bool viewerNativeCompatibilityReload(const ViewerEnrollment& current, const ViewerEnrollment& next) {
  if (current.platform != "linux-amd64") return false;
  // Copies next with current's protocols, so the equality below compares every other field; then
  // both protocol sets must be present and form a listed step.
  ViewerEnrollment same = next;
  same.nativeProtocols = current.nativeProtocols;
  if (!(same == current) || !current.nativeProtocols || !next.nativeProtocols) return false;
  return nativeStep(*current.nativeProtocols, *next.nativeProtocols);
}

Status stopViewer(const Context& ctx, viewerChild* child) {
  // With no child, or one that has already ended, nothing is signalled.
  if (child == nullptr || child->done.raised()) return ok();
  (void)child->signal(SIGTERM);
  if (child->done.wait(ctx)) return ok();
  (void)child->signal(SIGKILL);
  // A fresh background deadline, so the wait after SIGKILL still runs even when ctx has already
  // ended.
  auto [killWait, cancel] = Context::background().withTimeout(std::chrono::seconds(3));
  // An exit confirmed only after SIGKILL is still reported as a failure, telling the caller the
  // renderer had to be killed.
  if (child->done.wait(killWait))
    return fail("renderer required forced termination; backend owns command drain");
  return fail("renderer exit unconfirmed");
}

Result<Release> viewerRelease(const Context& ctx, const ViewerEnrollment& enrollment) {
  const std::string bytes =
      ZORV_TRY(readBoundedFile(text::join(enrollment.releaseRoot, "current.json"), kPointerLimit));
  LaunchPointer pointer;
  ZORV_TRY(strictJSON(bytes, pointer));
  // The pointer's shape is checked before any release is read; for example a name like "../x"
  // fails identifierPattern.
  if (pointer.formatVersion != 1 || !identifierPattern.matches(pointer.releaseName) ||
      !lowerHex64(pointer.manifestSha256)) {
    return fail("viewer launch pointer invalid");
  }
  const Config config = viewerConfig(enrollment);
  // The same validator serves the pointed release and, for compiled manifests, the releases
  // viewerPresentationRelease checks.
  const auto validate = [&](std::string_view name) {
    return validateReleaseWithPolicy(
        ctx, name, viewerTrustPath,
        [&config](const Manifest& m) { return compatibleManifest(config, false, m); }, config);
  };
  Release release = ZORV_TRY(validate(pointer.releaseName));
  // Both digest and build id must match the pointer, so a pointer that pairs one release's name
  // with another release's digest or build id is refused.
  if (release.manifestSha256 != pointer.manifestSha256 || release.manifest.buildId != pointer.buildId) {
    return fail("viewer selected release checksum mismatch");
  }
  if (release.manifest.formatVersion != kCompiledFormatVersion) return release;
  return viewerPresentationRelease(config, std::move(release), validate);
}

}  // namespace zorv::manager
