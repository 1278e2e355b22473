#pragma once

// The backend control channel: the documents exchanged with the backend's
// loopback control API and the HTTP client that carries them. The client
// speaks plain http to 127.0.0.1 only, never through a proxy whatever the
// Manager's environment says, and never follows a redirect.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http/http.hpp"
#include "base/json/record.hpp"

namespace zorv::manager {

// Fixed limits of one control call; the caller's context may end it sooner.
inline constexpr std::chrono::seconds kControlTimeout{15};
inline constexpr std::chrono::seconds kDrainTimeout{90};
// The most of any reply body that is read.
inline constexpr std::size_t kControlBodyLimit = 65537;

struct backendIdentity {
  std::string projectId;
  std::string buildId;
  std::string protocolVersion;
};

constexpr auto jsonFields(json::Tag<backendIdentity>) {
  using json::field;
  using I = backendIdentity;
  return json::record<I>("backendIdentity", field("projectId", &I::projectId), field("buildId", &I::buildId),
                         field("protocolVersion", &I::protocolVersion));
}

struct backendStatus {
  json::Int managerProtocol = 0;
  json::Int processId = 0;
  backendIdentity identity;
  bool paused = false;
  bool preparedForUpdate = false;
  std::string operationId;
  std::string startupOperationId;
  bool admissionEnabled = false;
  bool apiAdmissionFenced = false;
  bool productionReady = false;
  bool maintenanceSuspended = false;
};

constexpr auto jsonFields(json::Tag<backendStatus>) {
  using json::field;
  using S = backendStatus;
  return json::record<S>(
      "backendStatus", field("managerProtocol", &S::managerProtocol), field("processId", &S::processId),
      field("identity", &S::identity), field("paused", &S::paused),
      field("preparedForUpdate", &S::preparedForUpdate), field("operationId", &S::operationId),
      field("startupOperationId", &S::startupOperationId), field("admissionEnabled", &S::admissionEnabled),
      field("apiAdmissionFenced", &S::apiAdmissionFenced), field("productionReady", &S::productionReady),
      field("maintenanceSuspended", &S::maintenanceSuspended));
}

struct backendAdmissionAcknowledgement {
  json::Int processId = 0;
  std::string operationId;
  bool admissionEnabled = false;
};

constexpr auto jsonFields(json::Tag<backendAdmissionAcknowledgement>) {
  using json::field;
  using A = backendAdmissionAcknowledgement;
  return json::record<A>("backendAdmissionAcknowledgement", field("processId", &A::processId),
                         field("operationId", &A::operationId),
                         field("admissionEnabled", &A::admissionEnabled));
}

struct backendDrainProof {
  json::Int managerProtocol = 0;
  json::Int processId = 0;
  std::string operationId;
  bool commandsReleased = false;
  bool sessionsClosed = false;
  bool externalOwnersExited = false;
  bool readyToStop = false;
};

constexpr auto jsonFields(json::Tag<backendDrainProof>) {
  using json::field;
  using P = backendDrainProof;
  return json::record<P>(
      "backendDrainProof", field("managerProtocol", &P::managerProtocol), field("processId", &P::processId),
      field("operationId", &P::operationId), field("commandsReleased", &P::commandsReleased),
      field("sessionsClosed", &P::sessionsClosed), field("externalOwnersExited", &P::externalOwnersExited),
      field("readyToStop", &P::readyToStop));
}

struct backendShutdownAcknowledgement {
  json::Int processId = 0;
  std::string operationId;
  bool shutdownAccepted = false;
};

constexpr auto jsonFields(json::Tag<backendShutdownAcknowledgement>) {
  using json::field;
  using A = backendShutdownAcknowledgement;
  return json::record<A>("backendShutdownAcknowledgement", field("processId", &A::processId),
                         field("operationId", &A::operationId),
                         field("shutdownAccepted", &A::shutdownAccepted));
}

// The body of every POST action: compact, keys in byte order.
struct backendControlRequest {
  std::string buildId;
  std::string operationId;
  std::string projectId;
};

constexpr auto jsonFields(json::Tag<backendControlRequest>) {
  using json::field;
  using R = backendControlRequest;
  return json::record<R>("backendControlRequest", field("buildId", &R::buildId),
                         field("operationId", &R::operationId), field("projectId", &R::projectId));
}

// One of the nine known codes of an error body, else "unrecognized". The
// body is read strictly: nothing but {"error":{"code":..,"message":..}},
// and a body of kControlBodyLimit bytes or more is never trusted.
std::string readBackendControlCode(std::string_view body);

class ControlClient {
 public:
  struct Reply {
    int status = 0;
    // At most the caller's limit of bytes; reaching it ends the read
    // without an error.
    std::string body;
  };

  // Overall limit of one call; zero leaves the context alone to limit it.
  std::chrono::nanoseconds timeout{};

  // One request to http://127.0.0.1:<port><path>. Fails when no reply
  // came: the transport's error, the context's error once it ends, or
  // "backend control redirects prohibited" for a 301, 302, 303, 307 or 308
  // reply that carries a Location.
  Result<Reply> Do(const Context& ctx, std::string_view method, int port, std::string_view path,
                   std::vector<http::Header> headers, std::string_view body, std::size_t limit) const;
};

}  // namespace zorv::manager
