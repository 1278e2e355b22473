#pragma once

// The protected recovery executable as the software status shows it.

#include <optional>
#include <string>

#include "base/json/record.hpp"
#include "core/managerwire/software.hpp"

namespace zorv::manager {

// The request of a recovery refresh journal that is not complete.
struct RecoveryRefreshPending {
  std::string requestId{};
  managerwire::ManagerRecoveryRefresh input{};

  friend bool operator==(const RecoveryRefreshPending&, const RecoveryRefreshPending&) = default;
};

constexpr auto jsonFields(json::Tag<RecoveryRefreshPending>) {
  using json::field;
  using P = RecoveryRefreshPending;
  return json::record<P>("RecoveryRefreshPending", field("requestId", &P::requestId),
                         field("input", &P::input));
}

struct SoftwareRecoveryStatus {
  // Of the known release the recovery executable equals.
  std::string version{};
  std::string sha256{};
  // No recovery executable, and nothing failed.
  bool missing = false;
  bool matchesCurrent = false;
  bool compatible = false;
  std::optional<RecoveryRefreshPending> pending{};
  std::string error{};
  // Reserved: nothing sets them, so they are never written.
  bool fixedBaseline = false;
  bool restartRequired = false;
  bool canResume = false;

  friend bool operator==(const SoftwareRecoveryStatus&, const SoftwareRecoveryStatus&) = default;
};

constexpr auto jsonFields(json::Tag<SoftwareRecoveryStatus>) {
  using json::field;
  using json::omitEmpty;
  using S = SoftwareRecoveryStatus;
  return json::record<S>("SoftwareRecoveryStatus", field("version", &S::version, omitEmpty),
                         field("sha256", &S::sha256, omitEmpty), field("missing", &S::missing, omitEmpty),
                         field("matchesCurrent", &S::matchesCurrent), field("compatible", &S::compatible),
                         field("pending", &S::pending, omitEmpty), field("error", &S::error, omitEmpty),
                         field("fixedBaseline", &S::fixedBaseline, omitEmpty),
                         field("restartRequired", &S::restartRequired, omitEmpty),
                         field("canResume", &S::canResume, omitEmpty));
}

}  // namespace zorv::manager
