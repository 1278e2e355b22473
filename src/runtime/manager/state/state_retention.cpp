#include "runtime/manager/state/state_retention.hpp"

#include "runtime/manager/interim.hpp"

namespace zorv::manager {

// Removes nothing until the retention of the state controller is built.
PruneResult Prune(const Context&, PlainStateController&) {
  return {.removed = {}, .status = fail(notExposedYet())};
}

}  // namespace zorv::manager
