#pragma once

// What the desktop Viewer needs from the compiled releases: a fingerprint of
// the two pointers that select what it shows, the presentation release it
// shows for a compiled backend, and the renderer that the compiled graph
// declares.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "runtime/manager/supervision/viewer_linux.hpp"

namespace zorv::manager {

struct Config;
struct Release;
struct ViewerEnrollment;

// The launch pointer's bytes, one zero byte, then the presentation
// pointer's bytes (nothing when it is absent). The Viewer compares these
// bytes with the ones it saw last and only then resolves a release with all
// checks, so nothing is decoded or trusted here.
Result<std::string> viewerSelectionBytes(std::string_view releaseRoot);

// The release to show for a validated compiled backend: the one the
// presentation pointer selects for it, validated by `validate` as the
// backend was and bound to the backend's project, build and engine; the
// backend itself when no pointer names it.
Result<Release> viewerPresentationRelease(const Config& config, Release backend,
                                          const std::function<Result<Release>(std::string_view)>& validate);

// The renderer a compiled release's graph declares, with its working
// directory, the Viewer's environment and, for a native renderer, the
// admission record and the module's directory opened for it.
Result<PreparedRenderer> compiledRendererCommand(std::string_view stateDirectory,
                                                 const ViewerEnrollment& enrollment, const Release& release);

}  // namespace zorv::manager
