#pragma once

// The state controller's two locks and the ownership of the Runtime's files
// on Unix. The Runtime data directory belongs to the backend account, which
// may plant links, pipes or hard links in it at any instant: every step here
// goes through descriptors and never follows a link.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fs/fs.hpp"
#include "runtime/manager/state/state_sqlite.hpp"

namespace zorv::manager {

// The one sentence every failure of the owner lock is reported with.
inline constexpr std::string_view kRuntimeNotStopped =
    "Runtime must be verified stopped before state snapshot/restore";

// Opens and locks <runtimeDataRoot>/data/runtime-owner.lock, which the
// running backend holds for its whole life: the directory must be the
// backend account's alone, the lock file a regular file with one link, held
// by nobody; a lock file root made is handed to the backend account. With
// uid and gid 0 neither is checked nor changed. Callers report every failure
// with kRuntimeNotStopped.
Result<fs::File> openStateOwnerLock(const SQLiteStateOptions& options, const Config& config);

// As the controller's ownerLock when the data directory exists; nothing,
// and no lock, when it does not.
Result<std::optional<std::function<void()>>> openRestoreStateOwnerLock(const SQLiteStateOptions& options,
                                                                       bool dataDirectoryExists,
                                                                       const Config& config);

// Gives root and every entry beneath it to the backend account, through
// directory handles; a link anywhere fails with "link in state ownership
// tree". With uid and gid 0 nothing changes. A failure may leave part of
// the tree changed.
Status setStateOwnership(std::string_view root, const SQLiteStateOptions& options, const Config& config);
// The same for a tree held open, such as one made beneath a directory the
// backend account may write.
Status setStateOwnership(const fs::File& root, const SQLiteStateOptions& options, const Config& config);

// The same for the named entries directly beneath dir that exist, such as
// one database's files in a directory the backend account may write; dir
// itself keeps its owner.
Status setStateEntriesOwnership(std::string_view dir, std::span<const std::string_view> names,
                                BackendAccount account, const Config& config);

namespace detail {
// Test seam: called with each entry's path once it was looked at, before
// it is changed or opened; where another account's swap would land.
void setOwnershipWalkHook(std::function<void(const std::string& entry)> hook);
}  // namespace detail

}  // namespace zorv::manager
