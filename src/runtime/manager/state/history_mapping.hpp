#pragma once

// The gates that keep the Runtime's history readable across a release
// switch.

#include "base/context.hpp"
#include "base/error.hpp"

namespace zorv::manager {

struct Manager;
struct Release;

// Whether the release reads the history the data holds, before that data is
// restored under it. Nothing can confirm it yet, so it refuses and changes
// nothing.
Status requirePreservedHistoryReader(const Context& ctx, const Manager& manager, const Release& release);

}  // namespace zorv::manager
