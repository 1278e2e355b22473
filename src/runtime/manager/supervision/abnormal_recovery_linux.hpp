#pragma once

// Retirement of the backend an abnormal end left recorded: the proof that its
// process no longer exists anywhere on the host, and the safety backup of its
// ownership record. Nothing here signals, kills or waits for a process; a
// process that still exists stops the recovery.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace zorv::manager {

// The owner of one process entry (<procRoot>/<n>); none when the entry
// carries no owner. A not-found error means the process is gone.
using processEntryOwner = std::function<Result<std::optional<std::uint32_t>>(const std::string& entry)>;

// The owner as the entry's stat gives it.
Result<std::optional<std::uint32_t>> statEntryOwner(const std::string& entry);

// Fails when a process of the backend account runs a zorv-runtime of an
// installed release, or when the table at procRoot cannot show that none
// does. Signals nothing.
Status requireNoRetainedRuntime(const Context& ctx, std::string_view procRoot, std::uint32_t backendUid,
                                std::string_view releaseRoot, const processEntryOwner& owner);

// A process of the backend account that runs a zorv-runtime of an installed
// release, with that executable (a " (deleted)" mark removed).
struct retainedRuntime {
  std::int64_t pid = 0;
  std::string exe;
};

// Every such process in the table at procRoot but init; fails as
// requireNoRetainedRuntime does when the table cannot show them all.
Result<std::vector<retainedRuntime>> listRetainedRuntimes(const Context& ctx, std::string_view procRoot,
                                                          std::uint32_t backendUid,
                                                          std::string_view releaseRoot,
                                                          const processEntryOwner& owner);

// The host boot identity, surrounding white space removed.
Result<std::string> readHostBootId();

// The digest an operator confirms for an ownership record: SHA-256 of its
// exact bytes as 64 lower-case hex digits.
std::string processRecordDigest(std::string_view bytes);

// Creates path exclusively with mode 0600, writes all bytes, and makes the
// file and its directory entry durable.
Status writeAbnormalBackup(std::string_view path, std::string_view bytes);

}  // namespace zorv::manager
