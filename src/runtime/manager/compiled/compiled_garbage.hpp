#pragma once

// The private area a retention pass moves the releases it collects into, so
// that no half-removed tree ever stands under a release name. An interrupted
// removal is finished by the next pass; only an area marked for this
// project and profile is ever emptied.

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fs/beneath.hpp"
#include "base/json/record.hpp"
#include "core/presentation/retention_limits.hpp"

namespace zorv::manager {

struct Manager;

inline constexpr std::string_view kCompiledGarbageName = ".compiled-garbage-v1";
inline constexpr std::size_t kCompiledGarbageMarkerLimit = 4096;

// owner.json in the area.
struct compiledGarbageMarker {
  json::Int formatVersion = 0;
  std::string projectId;
  std::string profileId;
};

constexpr auto jsonFields(json::Tag<compiledGarbageMarker>) {
  using namespace json;
  using M = compiledGarbageMarker;
  return record<M>("compiledGarbageMarker", field("formatVersion", &M::formatVersion),
                   field("projectId", &M::projectId), field("profileId", &M::profileId));
}

// The area, marked for the enrollment, as a handle nothing reached through
// can leave. With create, a missing area is made and marked, and so is an
// empty unmarked one.
Result<fs::Root> openCompiledGarbage(const Manager& manager, bool create);

// The top-level entries removed, beside the error: a removal that fails
// leaves those before it removed.
struct GarbageResult {
  std::int64_t removed = 0;
  Status status;
};

// Removes every release moved into the area, once the whole area was walked
// and found to hold nothing else; no area at all is nothing to do.
GarbageResult finishCompiledGarbage(const Context& ctx, const Manager& manager,
                                    const presentation::RetentionLimits& limits = {});

// Test seam: called with each top-level name before it is removed.
void setCompiledGarbageRemovalHook(std::function<void(const std::string& name)> hook);

}  // namespace zorv::manager
