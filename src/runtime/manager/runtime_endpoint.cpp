/*
 * Builds the Manager's report of where the active Runtime's API listens. Manager::RuntimeEndpoint
 * takes the query lock and hands the work to endpointLocked. endpointLocked checks the project
 * scope and the selected release, and requires the services to implement endpointServices. It then
 * asks them for the backend fields, stamps the request's identity, the observation time and the
 * validity window onto the answer, and validates the whole document against the request. The lock
 * is released whether the report succeeds or fails.
 */
#include "runtime/manager/runtime_endpoint.hpp"

#include <chrono>

#include "base/time/time.hpp"
#include "core/managerwire/request.hpp"
#include "runtime/manager/boot.hpp"
#include "runtime/manager/releases/project_replacement.hpp"

namespace zorv::manager {
namespace {

// How long a peer may rely on a report, in milliseconds.
constexpr json::Int kEndpointValidForMs = 5000;

// Runs only while the caller holds the query lock, and each check returns at its first refusal, so
// the order of these steps is the order in which refusals are reported.
Result<managerwire::RuntimeEndpoint> endpointLocked(const Manager& manager, const Context& ctx,
                                                    std::string_view projectId, std::string_view profileId,
                                                    std::string_view requestId) {
  ZORV_TRY(requireProjectScope(manager, projectId, profileId));
  SelectedRelease selection = ZORV_TRY(manager.selected(ctx));
  // Refuses both when no release is selected and when the selected one belongs to another project.
  if (!selection.release || selection.release->manifest.projectId != projectId) {
    return fail(
        Error::operation("runtime_endpoint_unavailable", "Nessun Runtime attivo per questo progetto"));
  }
  // The endpoint extension is optional: dynamic_cast yields nullptr when the services do not
  // derive from endpointServices.
  auto* services = dynamic_cast<endpointServices*>(manager.services.get());
  if (services == nullptr) {
    return fail(Error::operation("runtime_endpoint_unsupported",
                                 "Il controller non espone un endpoint Runtime verificato"));
  }
  managerwire::RuntimeEndpoint endpoint = ZORV_TRY(services->RuntimeEndpoint(ctx, *selection.release));
  // These fields are set after the services answer, so any value the services gave them is
  // overwritten.
  endpoint.formatVersion = 1;
  endpoint.capability = "runtime-api-endpoint-v1";
  endpoint.requestId = std::string(requestId);
  endpoint.projectId = std::string(projectId);
  endpoint.profileId = std::string(profileId);
  endpoint.observedAt = time::formatRfc3339(manager.now().toUtc());
  endpoint.validForMs = kEndpointValidForMs;
  managerwire::ManagerRequest request;
  request.projectId = std::string(projectId);
  request.profileId = std::string(profileId);
  request.requestId = std::string(requestId);
  // The completed document is checked against a request carrying the same project, profile and
  // request id, so a backend answer that fails the check is refused even though the services were
  // asked.
  ZORV_TRY(endpoint.Validate(request, std::chrono::nanoseconds::zero()));
  return endpoint;
}

}  // namespace

Result<managerwire::RuntimeEndpoint> Manager::RuntimeEndpoint(const Context& ctx, std::string_view projectId,
                                                              std::string_view profileId,
                                                              std::string_view requestId) const {
  ReleaseFunc unlock = ZORV_TRY(lockedForQuery());
  // The result is held in `out` so that unlock runs before returning, on success and failure
  // alike.
  Result<managerwire::RuntimeEndpoint> out = endpointLocked(*this, ctx, projectId, profileId, requestId);
  unlock();
  return out;
}

}  // namespace zorv::manager
