#pragma once

// One step of the incremental transfer of a compiled presentation release,
// and the typed Runtime credentials an activation or an install may
// provision.

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/managerwire/frame_policy.hpp"
#include "core/managerwire/project_replacement.hpp"
#include "core/presentation/base.hpp"
#include "core/presentation/delta.hpp"

namespace zorv::managerwire {

// One connection secret the Runtime needs.
struct RuntimeCredential {
  std::string ref;
  // "opcua" or "mysql".
  std::string type;
  std::string username;
  std::string password;
  // A certificate authority, only for "mysql".
  std::string ca;

  bool operator==(const RuntimeCredential&) const = default;
};

constexpr auto jsonFields(json::Tag<RuntimeCredential>) {
  using json::field;
  using C = RuntimeCredential;
  return json::record<C>("RuntimeCredential", field("ref", &C::ref), field("type", &C::type),
                         field("username", &C::username), field("password", &C::password),
                         field("ca", &C::ca, json::omitEmpty));
}

inline constexpr std::size_t kMaxRuntimeCredentials = 128;

// At most 128 entries, each well formed, refs unique.
Status ValidateRuntimeCredentials(const std::vector<RuntimeCredential>& credentials);

struct PresentationRequest {
  // "status", "stage", "object", "prepare", "receipt" or "activate".
  std::string action;
  std::string transferId;
  // The zero value means no compiled presentation to build on.
  presentation::Base base;
  std::string manifestSha256;
  std::string signatureSha256;
  std::string objectSha256;
  std::optional<presentation::BinaryDelta> delta;
  std::vector<RuntimeCredential> credentials;
  std::string projectName;
  std::optional<ProjectReplacement> replacement;
  std::optional<FramePolicy> framePolicy;

  // The delta's own errors come back unchanged, ErrDeltaUnavailable among
  // them, so that a refused delta can be told from a malformed request.
  [[nodiscard]] Status Validate() const;

  bool operator==(const PresentationRequest&) const = default;
};

constexpr auto jsonFields(json::Tag<PresentationRequest>) {
  using json::field;
  using json::omitEmpty;
  using P = PresentationRequest;
  return json::record<P>(
      "PresentationRequest", field("action", &P::action), field("transferId", &P::transferId, omitEmpty),
      field("base", &P::base), field("manifestSha256", &P::manifestSha256, omitEmpty),
      field("signatureSha256", &P::signatureSha256, omitEmpty),
      field("objectSha256", &P::objectSha256, omitEmpty), field("delta", &P::delta, omitEmpty),
      field("credentials", &P::credentials, omitEmpty), field("projectName", &P::projectName, omitEmpty),
      field("replacement", &P::replacement, omitEmpty), field("framePolicy", &P::framePolicy, omitEmpty));
}

}  // namespace zorv::managerwire
