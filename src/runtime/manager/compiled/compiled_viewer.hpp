#pragma once

// What the desktop Viewer needs from the compiled releases: a fingerprint of
// the two pointers that select what it shows.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zorv::process {
struct Command;
}

namespace zorv::manager {

struct Release;
struct ViewerEnrollment;

// The launch pointer's bytes, one zero byte, then the presentation
// pointer's bytes (nothing when it is absent). The Viewer compares these
// bytes with the ones it saw last and only then resolves a release with all
// checks, so nothing is decoded or trusted here.
Result<std::string> viewerSelectionBytes(std::string_view releaseRoot);

// The renderer of a compiled release. Until compiled releases can be
// validated for the Viewer this refuses, so nothing unchecked is shown.
Result<process::Command> compiledRendererCommand(std::string_view stateDirectory,
                                                 const ViewerEnrollment& enrollment, const Release& release);

}  // namespace zorv::manager
