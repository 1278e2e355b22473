/*
 * Builds what the desktop Viewer launches for a compiled release. viewerSelectionBytes reads both
 * pointer files raw, each capped at 64 KiB. viewerPresentationRelease reads the presentation
 * pointer and, when it names the given backend, validates the selected release through the
 * caller's function. It then requires the manifest digest, project, profile, build, engine,
 * control contract and presentation id to agree. compiledRendererCommand reads the release's graph
 * under the Viewer's trust check and fills a PreparedRenderer for either the graph's Web host or
 * the native launcher.
 */
#include "runtime/manager/compiled/compiled_viewer.hpp"

#include <fcntl.h>

#include <utility>

#include "base/fs/regular.hpp"
#include "base/process/process.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/compiled/compiled_activation.hpp"
#include "runtime/manager/compiled/compiled_graph.hpp"
#include "runtime/manager/compiled/compiled_release.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/release.hpp"
#include "runtime/manager/supervision/viewer.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

namespace {

// The cap for each pointer file: 65536 bytes are read, 65537 are refused.
constexpr std::size_t kPointerLimit = 65536;

// The native launcher's part of the command: its arguments and the two
// descriptors it is handed.
Status nativeRenderer(std::string_view stateDirectory, const ViewerEnrollment& enrollment,
                      const Config& config, const Release& release, const presentation::Manifest& graph,
                      PreparedRenderer& out) {
  // A Windows Native section wins over a Linux one. With neither, protocol stays 0 and the
  // renderer counts as absent.
  const std::int64_t protocol = graph.windowsNative ? graph.windowsNative->protocol
                                : graph.native      ? graph.native->protocol
                                                    : 0;
  // The caller has already refused a release without a runtime contract, so this dereference
  // always has one.
  const RuntimeContract& contract = *release.manifest.runtime;
  if (protocol == 0 || contract.defaultRenderer != "native") return fail("compiled native renderer absent");
  // Starts with the shared native arguments (state, socket and backend uid in the tests);
  // --fullscreen and the descriptor arguments come after them.
  out.command.args = ZORV_TRY(viewerNativeArguments(stateDirectory, enrollment));
  if (contract.nativeFullscreen) out.command.args.emplace_back("--fullscreen");
  // Checked only after the arguments are built, so on this path a Windows graph always ends here.
  if (graph.windowsNative)
    return fail("compiled Windows Native renderer requires its enrolled Windows AMD64 host");
  const presentation::Native& native = *graph.native;
  const std::string releaseDir = text::join(config.releaseRoot, release.name);
  // ABI 2 takes the Viewer's own admission record; any other ABI takes admission.bin.
  const std::string admission =
      text::join(releaseDir, native.abi == 2 ? "viewer-admission.bin" : "admission.bin");
  // The trust check on the path comes before it is opened, and O_NOFOLLOW then refuses a link at
  // the last component.
  ZORV_TRY(viewerTrustPath(admission, config.production()));
  fs::File record = ZORV_TRY(fs::openRegular(admission, O_RDONLY | O_NOFOLLOW));
  const std::string payload = compiledPayloadRoot(config, release);
  // Opens the directory that holds the module, not the module file itself.
  fs::File module =
      ZORV_TRY(fs::open(text::dir(text::join(payload, native.modulePath)), O_RDONLY | O_DIRECTORY));
  // The arguments promise descriptor 3 for the record and 4 for the module directory, and the
  // pushes below keep that order. If any step above fails, the Files already opened are destroyed
  // on return.
  for (const char* arg : {"--admission-fd", "3", "--module-directory-fd", "4"})
    out.command.args.emplace_back(arg);
  out.command.program = text::join(payload, native.launcherPath);
  out.inherited.push_back(std::move(record));
  out.inherited.push_back(std::move(module));
  return ok();
}

}  // namespace

Result<std::string> viewerSelectionBytes(std::string_view releaseRoot) {
  // The launch pointer must exist; any error for it, not found included, fails the whole call.
  std::string selection = ZORV_TRY(readBoundedFile(text::join(releaseRoot, "current.json"), kPointerLimit));
  // The separator keeps launch bytes "a" with presentation bytes "bc" distinct from "ab" with "c".
  selection.push_back('\0');
  auto presentation = readBoundedFile(text::join(releaseRoot, "presentation-current.json"), kPointerLimit);
  if (presentation) {
    selection += *presentation;
  } else if (!presentation.error().isNotFound()) {
    return fail(presentation.error());
  }
  return selection;
}

Result<Release> viewerPresentationRelease(const Config& config, Release backend,
                                          const std::function<Result<Release>(std::string_view)>& validate) {
  // Read with the Viewer's trust check. No pointer, or one naming another backend, leaves the
  // backend shown.
  const auto pointer = ZORV_TRY(readPresentationPointerWithTrust(viewerTrustPath, config));
  if (!pointer || pointer->backendReleaseName != backend.name) return backend;
  Release shown = ZORV_TRY(validate(pointer->releaseName));
  const Manifest& a = shown.manifest;
  const Manifest& b = backend.manifest;
  // The pointer's digest must be the validated release's, and project, profile and build must
  // match the backend's.
  if (shown.manifestSha256 != pointer->manifestSha256 || a.projectId != b.projectId ||
      a.profileId != b.profileId || a.buildId != b.buildId) {
    return fail("viewer presentation/backend scope differs");
  }
  // Both graphs are read with the trust check so that engine, control contract and the pointer's
  // presentation id can be compared.
  const presentation::Manifest shownGraph =
      ZORV_TRY(readCompiledGraphWithTrust(viewerTrustPath, config, shown));
  const presentation::Manifest backendGraph =
      ZORV_TRY(readCompiledGraphWithTrust(viewerTrustPath, config, backend));
  if (shownGraph.engineId != backendGraph.engineId ||
      shownGraph.controlContractId != backendGraph.controlContractId ||
      shownGraph.presentationId != pointer->base.presentationId) {
    return fail("viewer presentation/backend engine differs");
  }
  return shown;
}

Result<PreparedRenderer> compiledRendererCommand(std::string_view stateDirectory,
                                                 const ViewerEnrollment& enrollment, const Release& release) {
  const Config config = viewerConfig(enrollment);
  // The graph is read before the renderer is chosen, so the graph's own refusals come first.
  const presentation::Manifest graph = ZORV_TRY(readCompiledGraphWithTrust(viewerTrustPath, config, release));
  const std::string payload = compiledPayloadRoot(config, release);
  // Without a runtime contract, neither renderer can be chosen.
  if (!release.manifest.runtime) return fail("compiled native renderer absent");
  PreparedRenderer out;
  if (release.manifest.runtime->defaultRenderer == "web") {
    if (!graph.web || graph.web->hostPath.empty()) return fail("compiled local Web renderer absent");
    out.command.program = text::join(payload, graph.web->hostPath);
    // The Web host gets the state directory and the enrolled URL, and is handed no descriptors.
    out.command.args = {"--state", std::string(stateDirectory), "--url", enrollment.webUrl};
  } else {
    ZORV_TRY(nativeRenderer(stateDirectory, enrollment, config, release, graph, out));
  }
  // Both renderers run in the release's own directory with the Viewer's environment.
  out.command.dir = text::join(config.releaseRoot, release.name);
  out.command.env = viewerEnvironment();
  return out;
}

}  // namespace zorv::manager
