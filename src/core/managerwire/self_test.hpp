#pragma once

// The document an executable's self-test prints: what it is and what it
// supports. The software lifecycle compares it with a candidate's signed
// release metadata before it switches to the candidate.

#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace zorv::managerwire {

struct ManagerSelfTestReport {
  std::string application{};
  std::vector<std::string> features{};
  json::Int managerProtocol = 0;
  // Absent, false and true are three answers: a reader that requires "false"
  // must not take a missing member for it. Always written (null when absent).
  std::optional<bool> plcContacted{};
  std::vector<std::string> projectFeatures{};
  std::optional<bool> servicesStarted{};
  json::Int stateSchema = 0;
  std::string version{};

  bool operator==(const ManagerSelfTestReport&) const = default;
};

// Keys in the byte order of their names.
constexpr auto jsonFields(json::Tag<ManagerSelfTestReport>) {
  using json::field;
  using R = ManagerSelfTestReport;
  return json::record<R>(
      "ManagerSelfTestReport", field("application", &R::application), field("features", &R::features),
      field("managerProtocol", &R::managerProtocol), field("plcContacted", &R::plcContacted),
      field("projectFeatures", &R::projectFeatures), field("servicesStarted", &R::servicesStarted),
      field("stateSchema", &R::stateSchema), field("version", &R::version));
}

}  // namespace zorv::managerwire
