#pragma once

// Retention of the encrypted state backups under <stateRoot>/backups.

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "runtime/manager/releases/activation.hpp"

namespace zorv::manager {

// The backups removed, in removal order, beside the verdict: a failure may
// come after some removals.
struct PruneResult {
  std::vector<std::string> removed;
  zorv::Status status;
};

PruneResult Prune(const Context& ctx, PlainStateController& state);

}  // namespace zorv::manager
