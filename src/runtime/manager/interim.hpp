#pragma once

// The one answer of an operation whose trusted owner is not part of this
// build yet: the request is refused before anything is touched.

#include "base/error.hpp"

namespace zorv::manager {

inline Error notExposedYet() {
  return Error::msg("activation/service operations are not exposed until trusted controllers are integrated");
}

}  // namespace zorv::manager
