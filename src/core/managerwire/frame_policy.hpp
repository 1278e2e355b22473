#pragma once

// Which web origins may show the Runtime's pages inside a frame.

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace zorv::managerwire {

// Carried as an optional member: an absent policy asks for no change, a
// present one with an empty list for a Runtime that no origin may frame.
struct FramePolicy {
  json::Int formatVersion = 0;
  // Written null when absent, [] when empty; absence is refused.
  std::optional<std::vector<std::string>> origins;

  // The error of CanonicalOrigins, nothing else.
  [[nodiscard]] Status Validate() const;

  bool operator==(const FramePolicy&) const = default;
};

constexpr auto jsonFields(json::Tag<FramePolicy>) {
  using json::field;
  return json::record<FramePolicy>("FramePolicy", field("formatVersion", &FramePolicy::formatVersion),
                                   field("origins", &FramePolicy::origins));
}

// The origins in ascending byte order, as the frame-origin parser writes
// them; no list and no error for an absent policy.
Result<std::optional<std::vector<std::string>>> CanonicalOrigins(const std::optional<FramePolicy>& policy);

// Also for members that may be absent.
Status Validate(const std::optional<FramePolicy>& policy);

// Both absent, or both valid with the same canonical list. An invalid
// policy equals nothing, not even itself.
bool Equal(const std::optional<FramePolicy>& a, const std::optional<FramePolicy>& b);

}  // namespace zorv::managerwire
