#pragma once

// The desktop verbs: the Viewer itself, its autostart entry, and the
// enrollment document it reads.

#include "base/error.hpp"
#include "runtime/cmd/zorv-runtime-manager/cli.hpp"

namespace zorv::cli {

// view: the Viewer in the foreground until SIGINT or SIGTERM.
Status viewVerb(Invocation& inv);
// desktop-entry: the autostart entry that runs this executable's view.
Status desktopEntryVerb(Invocation& inv);
// viewer-config: the Viewer's enrollment from the enrollment and private
// settings.
Status viewerConfigVerb(Invocation& inv);

}  // namespace zorv::cli
