#pragma once

// Which compiled presentation a starting backend serves: chosen and written
// as the presentation pointer before the process exists, and handed to the
// backend as three environment entries.

#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/presentation/base.hpp"
#include "runtime/manager/compiled/compiled_activation.hpp"

namespace zorv::manager {

struct Config;
struct Release;

// A full activation's staged release and the base its transfer planned:
// a start of that release under this context value serves exactly that
// base, so that the backend, the pointer and the activation agree on the
// generation. A compensating start shadows it with none.
struct StagedPresentation {
  std::string releaseName;
  presentation::Base base;
};
struct StagedPresentationKey {
  using Value = std::optional<StagedPresentation>;
};

// The pointer kept for a presentation swapped into this release, else the
// release's own packaged presentation one generation past any pointer.
Result<PresentationPointer> compiledStartupSelection(const Config& config, const Release& release);

// "ZORV_PRESENTATION_DIRECTORY=…", "ZORV_PRESENTATION_MANIFEST_SHA256=…" and
// "ZORV_PRESENTATION_GENERATION=…"; nothing for a release of another format
// given no selection.
Result<std::vector<std::string>> compiledStartupEnvironment(
    const std::optional<PresentationPointer>& selection, const TrustCheck& trust, const Config& config,
    const Release& release);

struct CompiledStartup {
  std::optional<PresentationPointer> selection;
  std::vector<std::string> environment;
};

// For a compiled release: the selection, written as the pointer, and its
// entries. Nothing for other releases.
Result<CompiledStartup> prepareCompiledStartup(const Context& ctx, const Config& config,
                                               const Release& release);

}  // namespace zorv::manager
