/*
 * Validates and canonicalizes a frame policy by joining its origins with single spaces, handing
 * the joined text to the web-frame origin parser and sorting what it returns. Each entry is first
 * checked to be one token with no white space, so joining cannot merge or split entries. Validate
 * and Equal both go through CanonicalOrigins, so the three agree on which policies are valid.
 */
#include "core/managerwire/frame_policy.hpp"

#include <algorithm>

#include "base/text/unicode.hpp"
#include "core/webframes/policy.hpp"

namespace zorv::managerwire {
namespace {

constexpr std::size_t kMaxOrigins = 32;

// Non-empty and free of Unicode white space; a byte that is not valid UTF-8
// is not white space.
bool exactEntry(std::string_view entry) {
  auto fields = text::splitSpace(entry);
  // One field as long as the whole entry means no white space at either end or inside; the tests
  // show an empty entry failing here too.
  return fields.size() == 1 && fields.front().size() == entry.size();
}

}  // namespace

Result<std::optional<std::vector<std::string>>> CanonicalOrigins(const std::optional<FramePolicy>& policy) {
  if (!policy) return std::optional<std::vector<std::string>>();
  if (policy->formatVersion != 1 || !policy->origins || policy->origins->size() > kMaxOrigins) {
    return fail("frame policy format 1 with an explicit bounded origins list required");
  }
  std::string joined;
  for (const std::string& entry : *policy->origins) {
    if (!exactEntry(entry)) return fail("each frame policy entry must be one exact origin");
    if (!joined.empty()) joined += ' ';
    joined += entry;
  }
  std::vector<std::string> origins = ZORV_TRY(webframes::Parse(joined));
  std::ranges::sort(origins);
  return std::optional<std::vector<std::string>>(std::move(origins));
}

Status FramePolicy::Validate() const { return managerwire::Validate(std::optional<FramePolicy>(*this)); }

Status Validate(const std::optional<FramePolicy>& policy) {
  ZORV_TRY(CanonicalOrigins(policy));
  return ok();
}

bool Equal(const std::optional<FramePolicy>& a, const std::optional<FramePolicy>& b) {
  if (!a || !b) return !a && !b;
  auto left = CanonicalOrigins(a);
  auto right = CanonicalOrigins(b);
  return left && right && **left == **right;
}

}  // namespace zorv::managerwire
