#include "runtime/manager/compiled/compiled_transfer.hpp"

#include "runtime/manager/interim.hpp"

namespace zorv::manager {

// No transfer action runs until the compiled transfer is built; no status
// document is made up for the refusal.
PresentationResult Presentation(const Context&, const Manager&, std::string_view, const Identity&,
                                const managerwire::PresentationRequest&) {
  return {.presentation = std::nullopt, .status = fail(notExposedYet())};
}

}  // namespace zorv::manager
