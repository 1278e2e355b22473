#pragma once

// Bringing a staged compiled release into service: marked active when the
// device already serves it, swapped into the running backend when only the
// presentation changes, else through the release switch; and the rollback
// of a swap that did not end confirmed.

#include <functional>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/managerwire/presentation_request.hpp"
#include "core/presentation/manifest.hpp"
#include "runtime/manager/compiled/compiled_activation.hpp"
#include "runtime/manager/compiled/compiled_transfer.hpp"
#include "runtime/manager/releases/manifest.hpp"

namespace zorv::manager {

struct Manager;
struct Release;
class PresentationServices;

// What the transfer protocol verified before the activation.
struct StagedActivation {
  const Manifest& release;
  const presentation::Manifest& graph;
  const managerwire::PresentationRequest& request;
};

// The caller holds the activation lock and hands a "staged" transfer. Every
// refusal before the transfer is marked "activating" leaves it "staged" on
// disk; a failed release switch or pointer write leaves it "activating".
Status activateCompiledTransfer(const Context& ctx, const Manager& manager, compiledTransfer& transfer,
                                const StagedActivation& staged);

struct PresentationSwap {
  // The release the backend runs, as the activation journal records it.
  const Release& backend;
  const Release& candidate;
  const presentation::Manifest& graph;
};

// The hot swap under the presentation journal. Only the move to
// "activating" is persisted here; the caller persists the rest. Fails with
// "presentation_full_activation_required" when the change has to go through
// the release switch instead, also when no live backend of ours runs the
// release, in which case no journal is written.
Status activatePresentationOnly(const Context& ctx, const Manager& manager, compiledTransfer& transfer,
                                const PresentationSwap& swap);

// Asks the journal's backend to return to the previous presentation, with
// 30 s of its own whatever the caller's cancellation, and records the
// outcome in the pointer and the journal. Never succeeds: the result says
// whether the previous presentation was confirmed. A confirmed rollback runs
// `settle` after the pointer and before the journal is settled; its error
// leaves the journal unsettled and is returned.
Status rollbackPresentation(const Context& ctx, const Manager& manager, PresentationServices& services,
                            presentationJournal& journal, const Error& cause,
                            const std::function<Status()>& settle = {});

// A reported generation that no counter of ours reaches is no confirmation,
// so that a backend cannot exhaust the generations for good.
bool adoptableGeneration(std::uint64_t reported, std::uint64_t lowest);

}  // namespace zorv::manager
