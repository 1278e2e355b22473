/*
 * Builds, reads and checks the Viewer enrollment document, and checks the files and directory the
 * Viewer depends on. NewViewerEnrollment builds the document from the manager config and backend
 * process options, and viewerEnrollmentFromSettings first maps private settings into those
 * options. loadViewer reads a written document from an absolute, clean path, checks its fields,
 * then applies validateViewerIdentity and trustedViewerFile to it. Several checks compare owners
 * against the process's effective uid, so the same file can pass for one account and fail for
 * another.
 */
#include "runtime/manager/supervision/viewer.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

namespace {

// A path passes only if it is absolute and already in the form text::clean would give it; a path
// that clean would rewrite is refused rather than normalised.
bool absoluteClean(std::string_view path) { return path.starts_with('/') && text::clean(path) == path; }

}  // namespace

Result<ViewerEnrollment> NewViewerEnrollment(const Config& config, const ProcessOptions& options) {
  // Only a failure from NewProcessServices matters here; the services it builds on success are
  // dropped.
  ZORV_TRY(NewProcessServices(config, options));
  // Zero means unset for all three, so a renderer running as root or a backend on port 0 can never
  // be enrolled.
  if (options.RendererUID == 0 || options.NativeSocketDirectory.empty() || options.Port == 0) {
    return fail("explicit desktop account, native socket and fixed backend port required");
  }
  std::uint32_t backendUid = options.UID;
  // A development backend without an account of its own runs as whoever
  // runs the Manager, and the native renderer must know that account.
  if (config.mode == "development" && backendUid == 0) backendUid = ::geteuid();
  return ViewerEnrollment{
      .formatVersion = 1,
      .mode = config.mode,
      .platform = config.platform,
      .projectId = config.identity.projectId,
      .profileId = config.identity.profileId,
      .releaseRoot = config.releaseRoot,
      .trustedKeys = config.trustedKeys,
      .backendProtocols = config.backendProtocols,
      .nativeProtocols = config.nativeProtocols,
      .backendUid = backendUid,
      .rendererUid = options.RendererUID,
      .nativeSocketDirectory = options.NativeSocketDirectory,
      .webUrl = fmt::format("http://127.0.0.1:{}", static_cast<std::int64_t>(options.Port)),
      .windows = std::nullopt,
  };
}

Result<ViewerEnrollment> viewerEnrollmentFromSettings(std::string_view windowsRendererSid,
                                                      const Config& config, const PrivateSettings& settings) {
  // A Windows SID from either the argument or the settings fails before any options are built.
  if (!windowsRendererSid.empty() || !settings.windowsRendererSid.empty()) {
    return fail("Windows renderer SID is not a Unix account override");
  }
  ProcessOptions options;
  options.Port = settings.port;
  if (settings.environment) options.Environment = *settings.environment;
  options.UID = settings.uid;
  options.GID = settings.gid;
  options.NativeSocketDirectory = settings.nativeSocketDirectory;
  options.RendererUID = settings.rendererUid;
  options.RendererGID = settings.rendererGid;
  // Pilot is allowed only when the config is in development mode.
  options.AllowPilot = config.mode == "development";
  return NewViewerEnrollment(config, options);
}

Result<ViewerEnrollment> loadViewer(std::string_view path, bool development) {
  if (!absoluteClean(path)) return fail("absolute viewer enrollment path required");
  // The read is capped at kViewerEnrollmentLimit (1 MiB) before any parsing.
  const std::string bytes = ZORV_TRY(readBoundedFile(path, kViewerEnrollmentLimit));
  ViewerEnrollment v;
  ZORV_TRY(strictJSON(bytes, v));
  const bool modeKnown = v.mode == "production" || v.mode == "development";
  // The caller's flag must agree with the document: a production document loaded with
  // development=true fails here, and so does any mode other than the two known ones.
  if (v.platform != "linux-amd64" || !modeKnown || (v.mode == "development") != development ||
      !identifierPattern.matches(v.projectId) || !identifierPattern.matches(v.profileId) ||
      !absoluteClean(v.releaseRoot)) {
    return fail("viewer host/platform/account enrollment mismatch");
  }
  ZORV_TRY(validateViewerIdentity(v));
  // The trust rule is chosen from the parsed mode, so a production document always gets the
  // whole-path root-protection check.
  ZORV_TRY(trustedViewerFile(path, v.production()));
  // A releaseRoot that is its own parent directory is refused.
  if (text::dir(v.releaseRoot) == v.releaseRoot) return fail("non-root release directory required");
  return v;
}

Status validateViewerIdentity(const ViewerEnrollment& enrollment) {
  // The renderer account must be the account running this process, so a root run or another
  // desktop user's run fails.
  if (enrollment.formatVersion != 1 || enrollment.windows || enrollment.rendererUid == 0 ||
      enrollment.rendererUid != ::geteuid()) {
    return fail("explicit non-root Unix desktop enrollment required");
  }
  return ok();
}

Status trustedViewerFile(std::string_view path, bool production) {
  if (production) return checkTrustedPath(path, true);
  const fs::FileInfo info = ZORV_TRY(fs::lstat(path));
  // lstat checks a symlink itself, which then fails isRegular. Any group or other write bit fails
  // (0664 fails, 0644 passes), and so does any owner other than root or the effective user.
  if (!info.isRegular() || (info.perm() & 0022) != 0 || (info.uid != 0 && info.uid != ::geteuid())) {
    return fail("trusted development viewer enrollment required");
  }
  return ok();
}

Status viewerTrustPath(std::string_view path, bool production) { return checkTrustedPath(path, production); }

Status privateViewerState(std::string_view path) {
  if (!absoluteClean(path)) return fail("absolute private viewer state required");
  // An existing directory keeps its own mode, so it is the lstat check below, not mkdirAll, that
  // enforces exactly 0700 and ownership by the effective user. A symlink fails isDir.
  ZORV_TRY(fs::mkdirAll(path, 0700));
  const fs::FileInfo info = ZORV_TRY(fs::lstat(path));
  if (!info.isDir() || info.perm() != 0700 || info.uid != ::geteuid()) {
    return fail("private desktop-owned viewer state required");
  }
  return ok();
}

}  // namespace zorv::manager
