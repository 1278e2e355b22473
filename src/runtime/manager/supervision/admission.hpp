#pragma once

// The admission receipt <stateRoot>/data/go-admission.json: written once,
// before the first admission request ever sent on the device, and never
// rewritten. It records that admission was attempted, which keeps a return
// to the legacy runtime and its old database owner blocked for good.

#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace zorv::manager {

struct Config;
struct ProcessRecord;

struct admissionReceipt {
  json::Int formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::string buildId;
  std::string operationId;
  std::string attemptedAt;
  friend bool operator==(const admissionReceipt&, const admissionReceipt&) = default;
};

constexpr auto jsonFields(json::Tag<admissionReceipt>) {
  using json::field;
  using R = admissionReceipt;
  return json::record<R>("admissionReceipt", field("formatVersion", &R::formatVersion),
                         field("projectId", &R::projectId), field("profileId", &R::profileId),
                         field("buildId", &R::buildId), field("operationId", &R::operationId),
                         field("attemptedAt", &R::attemptedAt));
}

// Writes the receipt for the record's backend unless one exists.
Status recordGoAdmission(const ProcessRecord* record, const Config& config);

// The receipt, none when the file is absent.
Result<std::optional<admissionReceipt>> readGoAdmission(const Config& config);

}  // namespace zorv::manager
