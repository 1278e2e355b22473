#pragma once

// Test-only: the reviewed owner policy the legacy tests start from, its two
// owners pinned to the ids and images each test names.

#include <string>

#include "runtime/manager/legacy/legacy.hpp"

namespace zorv::testing {

inline manager::LegacyPolicy reviewedLegacyPolicy(const std::string& apiId, const std::string& apiImage,
                                                  const std::string& gatewayId,
                                                  const std::string& gatewayImage) {
  manager::LegacyPolicy p;
  p.formatVersion = 1;
  p.projectId = "plant-7";
  p.profileId = "line.a";
  p.buildId = "legacy-4.2";
  p.composeProject = "plant";
  p.apiPort = 8080;
  p.containers = {{"api", {apiId, apiImage}}, {"gateway", {gatewayId, gatewayImage}}};
  return p;
}

}  // namespace zorv::testing
