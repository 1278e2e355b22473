#pragma once

// What the retention pass may trust before it deletes anything: every
// directory of the release root authenticated and measured, and every
// transfer record read within its bounds, authenticated, checked against its
// signed graph and classified by its phase. Each refusal is one operator
// message under "compiled_retention_blocked".

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fs/fs.hpp"
#include "base/time/time.hpp"
#include "core/presentation/base.hpp"
#include "core/presentation/manifest.hpp"
#include "core/presentation/retention_limits.hpp"
#include "runtime/manager/releases/release.hpp"

namespace zorv::manager {

struct Config;
struct TransferPlan;

inline constexpr std::string_view kCompiledRetentionBlocked = "compiled_retention_blocked";

// The refusal an operator reads; the cause stays in the chain for the logs.
Error compiledRetentionRefusal(std::string message, std::optional<Error> cause = std::nullopt);

// One authenticated directory of the release root.
struct retainedCompiledRelease {
  Release release;
  // Only for format 5.
  std::optional<presentation::Manifest> graph;
  // Every regular file of the tree; 0 unless format 5.
  std::int64_t bytes = 0;
  // The later of the directory's modification time and the manifest's createdAt.
  time::Instant modified;
  // Looked up without following a link: the device and inode tell the
  // directory the inventory saw from one swapped in before a move.
  fs::FileInfo info;
};

using RetainedReleases = std::map<std::string, retainedCompiledRelease>;

// A release that a pending transfer, or the proposed one, will create.
struct futureRelease {
  presentation::Manifest graph;
  std::string name;
};

// Release name to manifest digest of every release a pass must keep. A pair
// enters only as a valid name and digest, and a name keeps its first digest.
class RetainedReferences {
 public:
  // "invalid retained release reference", "conflicting retained release
  // reference"; the same pair again is accepted.
  Status add(std::string_view name, std::string_view manifestSha256);
  [[nodiscard]] const std::map<std::string, std::string>& entries() const { return entries_; }
  [[nodiscard]] bool contains(std::string_view name) const { return entries_.contains(std::string(name)); }

 private:
  std::map<std::string, std::string> entries_;
};

// Every entry of the release root, the releases inspected and measured.
Result<RetainedReleases> inventoryRetainedReleases(const Context& ctx, const Config& config,
                                                   const SigningKeys& keys,
                                                   const presentation::RetentionLimits& limits = {});

struct TransferInventory {
  // All bytes read from the transfer directories.
  std::int64_t transferBytes = 0;
  // Releases that finished transfers, or those of an older base, name.
  std::set<std::string> known;
  // Unfinished transfers of the current base.
  std::int64_t pending = 0;
  std::vector<futureRelease> future;
};

// Every transfer record under <stateRoot>/data/presentation-transfers; the
// releases that pending transfers of `current` staged are added to
// `references`.
Result<TransferInventory> inventoryCompiledTransfers(const Context& ctx, const Config& config,
                                                     const SigningKeys& keys,
                                                     const presentation::Base& current,
                                                     const RetainedReleases& retained,
                                                     RetainedReferences& references);

// The stored plan against the signed graph it claims to come from. A plan
// artifact matches only a graph artifact equal in every field as the plan's
// own encoding gives it back (an empty dependency list is left out there);
// `listedDependencies[i]` says whether the stored missing[i] wrote its
// dependency list, an empty one included. Without it, a plan as encoded.
Status validateRetainedCompiledPlan(const TransferPlan& plan, const presentation::Manifest& graph);
Status validateRetainedCompiledPlan(const TransferPlan& plan, const presentation::Manifest& graph,
                                    const std::vector<bool>& listedDependencies);

// Which missing artifacts of a stored transfer record's plan write their
// dependency list, for bytes that strictJSON already accepted.
Result<std::vector<bool>> listedPlanDependencies(std::string_view stateBytes);

}  // namespace zorv::manager
