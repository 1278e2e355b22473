#pragma once

// Room for compiled transfers: the pass that refuses a transfer the device
// cannot hold and frees the space one needs, before anything is written.
// Nothing is moved or removed until the device is shown settled and what
// stays, with what pending transfers still need, fits the budget.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/presentation/manifest.hpp"
#include "core/presentation/retention_limits.hpp"
#include "core/presentation/store.hpp"

namespace zorv::manager {

struct Manager;

inline constexpr std::int64_t kCompiledRetentionBudget = 8589934592;
inline constexpr std::int64_t kCompiledRetentionMaxBudget = 17179869184;
inline constexpr std::int64_t kCompiledSpaceMargin = 268435456;
inline constexpr std::int64_t kFutureReleaseOverhead = 8388608;
inline constexpr std::int64_t kMaxPendingCompiledTransfers = 64;

// Filled also beside a refusal, with what the pass came to.
struct compiledRetentionResult {
  // The store and the releases after the planned collection.
  std::int64_t usedBytes = 0;
  // What the pending and proposed transfers still need.
  std::int64_t reservedBytes = 0;
  std::int64_t pendingTransfers = 0;
  std::int64_t movedReleases = 0;
  // The last store collection: the dry run, then the applying one.
  presentation::CollectStats collection;
};

struct CompiledRetentionPass {
  compiledRetentionResult result;
  Status status;
};

// The proposed graph is the transfer's own: the new one's at "prepare"
// (newTransfer set), the staged one's at "stage".
CompiledRetentionPass collectCompiledRetention(const Context& ctx, const Manager& manager,
                                               const std::optional<presentation::Manifest>& proposed,
                                               std::string_view transferId, bool newTransfer,
                                               std::string_view releaseName, std::int64_t budget,
                                               const presentation::RetentionLimits& limits = {});

// For a new transfer ("prepare") or for the staging of an existing one: the
// pass under the production budget, then free space for what it reserved
// plus a recovery margin on the release root's and the store's file systems.
Status reserveCompiledTransfer(const Context& ctx, const Manager& manager, std::string_view transferId,
                               bool newTransfer, std::string_view releaseName,
                               const presentation::Manifest& graph);

// Test seams: the free-space check, and a call before each step of the pass
// (its number) and before each release is moved (its name). Empty restores
// the production behaviour.
void setCompiledSpaceCheck(std::function<Status(std::string_view path, std::uint64_t bytes)> check);
void setCompiledRetentionStepHook(std::function<void(int step)> hook);
void setCompiledRetentionMoveHook(std::function<void(const std::string& name)> hook);

}  // namespace zorv::manager
