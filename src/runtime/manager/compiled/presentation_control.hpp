#pragma once

// The running backend's side of a presentation-only change, as the Manager
// sees it: what the backend reports, and the supervisor face that asks it to
// prepare, commit, roll back or report a change.

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/presentation/base.hpp"
#include "runtime/manager/compiled/compiled_activation.hpp"

namespace zorv::manager {

struct Manager;
struct Release;

// The backend's reply. Only operationId, supported, fenced, base,
// fullActivationRequired and busy decide anything here; the rest is carried.
struct PresentationBackendStatus {
  std::string feature;
  std::string state;
  std::string operationId;
  std::string engineId;
  std::string controlContractId;
  bool supported = false;
  bool fenced = false;
  presentation::Base base;
  json::Int nativeProtocol = 0;
  std::string webPresentationId;
  bool fullActivationRequired = false;
  bool busy = false;

  friend bool operator==(const PresentationBackendStatus&, const PresentationBackendStatus&) = default;
};

constexpr auto jsonFields(json::Tag<PresentationBackendStatus>) {
  using json::field;
  using S = PresentationBackendStatus;
  return json::record<S>(
      "PresentationBackendStatus", field("feature", &S::feature), field("state", &S::state),
      field("operationId", &S::operationId), field("engineId", &S::engineId),
      field("controlContractId", &S::controlContractId), field("supported", &S::supported),
      field("fenced", &S::fenced), field("base", &S::base), field("nativeProtocol", &S::nativeProtocol),
      field("webPresentationId", &S::webPresentationId),
      field("fullActivationRequired", &S::fullActivationRequired), field("busy", &S::busy));
}

// The decoded reply comes back beside a refusal too; callers read it only
// when the status is ok.
struct PresentationControlResult {
  PresentationBackendStatus backend;
  Status status;
};

// Offered by a supervisor whose backends can swap presentations; not part of
// Services, so that callers ask for it.
class PresentationServices {
 public:
  virtual ~PresentationServices() = default;
  // action is "prepare", "status", "commit" or "rollback"; release is the
  // release the backend is expected to run.
  virtual PresentationControlResult PresentationControl(const Context& ctx, const Release& release,
                                                        std::string_view action,
                                                        const PresentationChange& change) = 0;
  // Whether a live backend of ours runs the release, asking it nothing.
  virtual Status presentationOwner(const Context& ctx, const Release& release) = 0;
};

// The Manager's supervisor as a presentation channel, or null.
PresentationServices* presentationServices(const Manager& manager);

}  // namespace zorv::manager
