#pragma once

// The verified identity of a running Manager and the outcome of a software
// operation, as the software journal, its receipts and the status carry them.

#include <string>

#include "base/json/record.hpp"

namespace zorv::manager {

struct SoftwareHealth {
  std::string projectId{};
  std::string profileId{};
  std::string version{};
  // Of the running executable image.
  std::string sha256{};
  // The Manager's published boot state.
  std::string state{};
  std::string buildId{};
  // Why the health could not be proved; kept in memory for the caller and
  // never written, so that no document carries a host's diagnostic.
  std::string failureCode{};

  friend bool operator==(const SoftwareHealth&, const SoftwareHealth&) = default;
};

constexpr auto jsonFields(json::Tag<SoftwareHealth>) {
  using json::field;
  using H = SoftwareHealth;
  return json::record<H>("SoftwareHealth", field("projectId", &H::projectId),
                         field("profileId", &H::profileId), field("version", &H::version),
                         field("sha256", &H::sha256), field("state", &H::state),
                         field("buildId", &H::buildId, json::omitEmpty));
}

struct SoftwareResult {
  // The candidate now runs.
  bool updated = false;
  // The previous code was restored and verified.
  bool rolledBack = false;
  // Of the Manager that runs afterwards; zero when neither happened.
  SoftwareHealth health{};

  friend bool operator==(const SoftwareResult&, const SoftwareResult&) = default;
};

constexpr auto jsonFields(json::Tag<SoftwareResult>) {
  using json::field;
  using R = SoftwareResult;
  return json::record<R>("SoftwareResult", field("updated", &R::updated), field("rolledBack", &R::rolledBack),
                         field("health", &R::health));
}

}  // namespace zorv::manager
