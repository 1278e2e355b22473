#pragma once

// The first installation of the Manager on a bare systemd Linux host.

#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/remoteweb/config.hpp"

namespace zorv::manager {

struct ProvisionResult {
  bool installed = false;
  std::string managerVersion{};
  bool serviceEnabled = false;
  std::string managerState{};
  bool backendStarted = false;
  bool desktopChanged = false;
  std::optional<remoteweb::Report> remoteWeb{};
};

constexpr auto jsonFields(json::Tag<ProvisionResult>) {
  using json::field;
  using R = ProvisionResult;
  return json::record<R>(
      "ProvisionResult", field("installed", &R::installed), field("managerVersion", &R::managerVersion),
      field("serviceEnabled", &R::serviceEnabled), field("managerState", &R::managerState),
      field("backendStarted", &R::backendStarted), field("desktopChanged", &R::desktopChanged),
      field("remoteWeb", &R::remoteWeb, json::omitEmpty));
}

// version is the running Manager's own version text.
Result<ProvisionResult> ProvisionLinux(const Context& ctx, std::string_view requestPath,
                                       std::string_view version);

}  // namespace zorv::manager
