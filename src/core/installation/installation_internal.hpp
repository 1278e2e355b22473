#pragma once

// Test seam: where another account's swap of an installed file would land,
// between the look at an entry and its open.

#include <functional>
#include <string>

namespace zorv::installation::internal {

// Called with the entry's name relative to the release root.
void setLookedHook(std::function<void(const std::string& name)> hook);

}  // namespace zorv::installation::internal
