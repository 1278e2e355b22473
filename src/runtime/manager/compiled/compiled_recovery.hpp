#pragma once

// Settling a presentation-only change that a crash or an unconfirmed
// outcome left unsettled, before the device boots or switches a release.

#include "base/context.hpp"
#include "base/error.hpp"

namespace zorv::manager {

struct Manager;

// Nothing to do without a journal or with a settled one. An unsettled
// journal is settled only through the running backend's presentation
// channel; while none offers it, the change stays pending and this refuses.
Status reconcilePresentation(const Context& ctx, const Manager& manager);

}  // namespace zorv::manager
