/*
 * Sends presentation requests to the backend that the saved process record names. Both entry
 * points hold mu and first check, through presentationOwnerLocked, that a record exists, that its
 * exit is not verified, and that it matches the release's name and build id. PresentationControl
 * then sends a GET for the action "status", or a POST with the encoded change for any other
 * action. The request goes to the record's port, authorized with the record's secret, and the call
 * returns the decoded backend status together with an outcome.
 */
#include <fmt/format.h>

#include <string>
#include <vector>

#include "runtime/manager/supervision/process.hpp"

namespace zorv::manager {

namespace {

constexpr std::size_t kPresentationReplyLimit = 65536;

}  // namespace

Result<ProcessRecord> ProcessServices::presentationOwnerLocked(const Release& release) {
  const std::optional<ProcessRecord> record = ZORV_TRY(load());
  if (!record || record->exitVerified || record->releaseName != release.name ||
      record->buildId != release.manifest.buildId) {
    return fail("presentation backend owner differs");
  }
  return *record;
}

Status ProcessServices::presentationOwner(const Context&, const Release& release) {
  std::lock_guard lock(mu);
  ZORV_TRY(presentationOwnerLocked(release));
  return ok();
}

PresentationControlResult ProcessServices::PresentationControl(const Context& ctx, const Release& release,
                                                               std::string_view action,
                                                               const PresentationChange& change) {
  std::lock_guard lock(mu);
  const Result<ProcessRecord> record = presentationOwnerLocked(release);
  if (!record) return {{}, fail(record.error())};
  const bool query = action == "status";
  const std::string body = query ? std::string() : json::encode(change);
  auto [callCtx, cancel] = ctx.withTimeout(kControlTimeout);
  ControlClient unlimited = client_;
  // The client's own timeout is cleared, so only callCtx bounds the call.
  unlimited.timeout = {};
  std::vector<http::Header> headers = {{"Authorization", "ZorvManager " + record->secret},
                                       {"Content-Type", "application/json"}};
  Result<ControlClient::Reply> reply = unlimited.Do(
      callCtx, query ? "GET" : "POST", static_cast<int>(record->port),
      fmt::format("/internal/manager/presentation/{}", action), headers, body, kPresentationReplyLimit);
  if (!reply) return {{}, fail(reply.error())};
  PresentationBackendStatus status;
  if (Status decoded = json::decodePlain(reply->body, status); !decoded) return {{}, decoded};
  // The body is decoded before the HTTP status is checked. A refusal therefore still returns the
  // backend's status document, while a body that does not decode fails first.
  if (reply->status != 200) {
    return {status, fail(Error::operation(
                        "presentation_backend_refused",
                        fmt::format("Aggiornamento presentazione rifiutato (HTTP {})", reply->status)))};
  }
  return {status, ok()};
}

}  // namespace zorv::manager
