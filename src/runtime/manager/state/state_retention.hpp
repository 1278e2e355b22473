#pragma once

// Retention of the encrypted state backups under <stateRoot>/backups: a
// backup goes only once every backup in the directory has verified, it is
// older than the retention period in whole UTC days, no journal names it and
// it is not the newest.

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/context.hpp"
#include "runtime/manager/releases/activation.hpp"

namespace zorv::manager {

class SQLiteState;

// The most backups one pass collects.
inline constexpr std::size_t kRetentionInventoryLimit = 4096;

namespace detail {
// One pass with the given inventory bound.
PruneResult pruneBackups(const Context& ctx, SQLiteState& state, std::size_t inventoryLimit);
// Test seam: called with each backup's id right after its file is removed.
void setRemovalHook(std::function<void(std::string_view id)> hook);
}  // namespace detail

}  // namespace zorv::manager
