#pragma once

// The actions of a compiled presentation transfer: "status", "prepare",
// "object", "stage", "activate" and "receipt", each under the activation
// lock, each reading the transfer record and the device's presentation
// afresh.

#include <optional>
#include <string_view>

#include "base/context.hpp"
#include "core/managerwire/presentation_request.hpp"
#include "core/presentation/base.hpp"
#include "core/presentation/manifest.hpp"
#include "runtime/manager/compiled/compiled_transfer.hpp"

namespace zorv::manager {

struct Manager;

// One action of a compiled presentation transfer for the scoped project.
PresentationResult Presentation(const Context& ctx, const Manager& manager, std::string_view requestId,
                                const Identity& scope, const managerwire::PresentationRequest& request);

// "prepare": verifies the uploaded envelope against the device's current
// presentation and writes the new transfer with its plan.
PresentationResult prepareCompiledTransfer(const Context& ctx, const Manager& manager,
                                           std::string_view requestId, const Identity& scope,
                                           const managerwire::PresentationRequest& request,
                                           const presentation::Base& current,
                                           const std::optional<presentation::Manifest>& currentGraph);

// The base an activating transfer's commit left in the journals, when one is
// visible there.
std::optional<presentation::Base> presentationCommitForTransfer(const Manager& manager,
                                                                const compiledTransfer& transfer);

}  // namespace zorv::manager
