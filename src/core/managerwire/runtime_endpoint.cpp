/*
 * Checks a runtime endpoint record against the request it answers and against its own age. Any
 * identity, scope or freshness mismatch returns one shared error, and that check runs before the
 * observation time is parsed.
 */
#include "core/managerwire/runtime_endpoint.hpp"

#include "base/time/time.hpp"
#include "core/managerwire/patterns.hpp"
#include "core/managerwire/request.hpp"

namespace zorv::managerwire {

Status RuntimeEndpoint::Validate(const ManagerRequest& request, std::chrono::nanoseconds age) const {
  // The validity window must be 1000 to 5000 ms, and the age is checked inclusively against it: 5
  // s passes a 5000 ms window, while 5 s plus 1 ns fails.
  bool fresh = validForMs >= 1000 && validForMs <= 5000 && age >= std::chrono::nanoseconds::zero() &&
               age <= std::chrono::milliseconds(validForMs);
  if (formatVersion != 1 || capability != "runtime-api-endpoint-v1" || requestId != request.requestId ||
      !validUUID(requestId) || projectId != request.projectId || profileId != request.profileId ||
      !identifierPattern.matches(buildId) || processId <= 0 || !validUUID(generation) ||
      host != "127.0.0.1" || port < 1024 || port > 65535 || !fresh) {
    return fail("Runtime endpoint identity, scope or freshness differs");
  }
  if (!time::parseRfc3339(observedAt)) return fail("Runtime endpoint observation time invalid");
  return ok();
}

}  // namespace zorv::managerwire
