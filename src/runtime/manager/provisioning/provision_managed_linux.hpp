#pragma once

// Managed provisioning: the first installation chained with the bootstrap
// of a signed inactive Manager and recovery pair.

#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/remoteweb/config.hpp"
#include "runtime/manager/software/software_recovery_status.hpp"

namespace zorv::manager {

struct ManagedProvisionResult {
  bool installed = false;
  bool recovered = false;
  std::string managerVersion{};
  bool serviceEnabled = false;
  bool backendStarted = false;
  bool desktopChanged = false;
  std::optional<SoftwareRecoveryStatus> recovery{};
  std::optional<remoteweb::Report> remoteWeb{};
};

constexpr auto jsonFields(json::Tag<ManagedProvisionResult>) {
  using json::field;
  using R = ManagedProvisionResult;
  return json::record<R>(
      "ManagedProvisionResult", field("installed", &R::installed), field("recovered", &R::recovered),
      field("managerVersion", &R::managerVersion), field("serviceEnabled", &R::serviceEnabled),
      field("backendStarted", &R::backendStarted), field("desktopChanged", &R::desktopChanged),
      field("recovery", &R::recovery, json::omitEmpty), field("remoteWeb", &R::remoteWeb, json::omitEmpty));
}

// With recover set, only an interrupted initial software enrollment is
// restored.
Result<ManagedProvisionResult> ProvisionManagedLinux(const Context& ctx, std::string_view requestPath,
                                                     std::string_view version, bool recover);

}  // namespace zorv::manager
