#pragma once

// Where the running Runtime's API can be reached right now, for how long the
// observation may be trusted, and which launch of the backend it describes.

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace zorv::managerwire {

struct ManagerRequest;

struct RuntimeEndpoint {
  json::Int formatVersion = 0;
  std::string capability;
  std::string requestId;
  std::string projectId;
  std::string profileId;
  std::string buildId;
  json::Int processId = 0;
  // The id of the operation that launched this backend process.
  std::string generation;
  std::string host;
  json::Int port = 0;
  std::string observedAt;
  json::Int validForMs = 0;

  // `age` is how long ago, in the checker's view, the observation was made;
  // the Manager passes 0 for the document it has just built.
  [[nodiscard]] Status Validate(const ManagerRequest& request, std::chrono::nanoseconds age) const;

  bool operator==(const RuntimeEndpoint&) const = default;
};

constexpr auto jsonFields(json::Tag<RuntimeEndpoint>) {
  using json::field;
  using E = RuntimeEndpoint;
  return json::record<E>(
      "RuntimeEndpoint", field("formatVersion", &E::formatVersion), field("capability", &E::capability),
      field("requestId", &E::requestId), field("projectId", &E::projectId), field("profileId", &E::profileId),
      field("buildId", &E::buildId), field("processId", &E::processId), field("generation", &E::generation),
      field("host", &E::host), field("port", &E::port), field("observedAt", &E::observedAt),
      field("validForMs", &E::validForMs));
}

}  // namespace zorv::managerwire
