/*
 * Declares the service member of the software status and its JSON layout: the unit digests and
 * flags, an unfinished refresh request, and the host-control setup. Fields marked omitEmpty drop
 * out of the encoding when empty, so a refused status can shrink to its flags and error. The
 * boolean flags carry no omitEmpty and are written every time.
 */
#pragma once

// The Manager service definition as the software status shows it: the
// installed unit against the generated one, an unfinished refresh, and the
// host-control setup.

#include <optional>
#include <string>

#include "base/json/record.hpp"
#include "core/managerwire/software.hpp"

namespace zorv::manager {

// The unfinished refresh journal's request.
struct ServiceRefreshPending {
  // UUID of the request whose journal is still unfinished.
  std::string requestId{};
  // The reviewed input the journal recorded for that request.
  managerwire::ManagerServiceRefresh input{};

  friend bool operator==(const ServiceRefreshPending&, const ServiceRefreshPending&) = default;
};

constexpr auto jsonFields(json::Tag<ServiceRefreshPending>) {
  using json::field;
  using P = ServiceRefreshPending;
  return json::record<P>("ServiceRefreshPending", field("requestId", &P::requestId),
                         field("input", &P::input));
}

// Host-control setup as the status shows it; when enabled is true, the other members are left
// empty.
struct SoftwareHostControlStatus {
  // The enrollment's hostControl.
  bool enabled = false;
  // True only when nothing is pending, the Manager is verified inactive and never activated, and
  // the recovery pair checks out.
  bool canEnable = false;
  // The digests the operator reviews before enabling.
  std::string configSha256{};
  std::string privateSha256{};
  std::string templateSha256{};
  // The reason enabling is refused or could not be judged.
  std::string error{};

  friend bool operator==(const SoftwareHostControlStatus&, const SoftwareHostControlStatus&) = default;
};

constexpr auto jsonFields(json::Tag<SoftwareHostControlStatus>) {
  using json::field;
  using json::omitEmpty;
  using H = SoftwareHostControlStatus;
  return json::record<H>(
      "SoftwareHostControlStatus", field("enabled", &H::enabled), field("canEnable", &H::canEnable),
      field("configSha256", &H::configSha256, omitEmpty),
      field("privateSha256", &H::privateSha256, omitEmpty),
      field("templateSha256", &H::templateSha256, omitEmpty), field("error", &H::error, omitEmpty));
}

// The unit digests, whether a refresh can run now, any unfinished refresh, and the host-control
// setup.
struct SoftwareServiceStatus {
  std::string currentSha256{};
  std::string templateSha256{};
  // True when the installed unit is byte-equal to the generated template.
  bool matchesTemplate = false;
  // True only when idle, the unit is loaded and recognised but differs from the template, and the
  // Manager is inactive and never activated.
  bool canRefresh = false;
  // Set while a refresh journal is in a pending phase; it blocks both refresh and enabling.
  std::optional<ServiceRefreshPending> pending{};
  std::string error{};
  // Only on hosts that support host-control setup.
  std::optional<SoftwareHostControlStatus> hostControl{};

  friend bool operator==(const SoftwareServiceStatus&, const SoftwareServiceStatus&) = default;
};

constexpr auto jsonFields(json::Tag<SoftwareServiceStatus>) {
  using json::field;
  using json::omitEmpty;
  using S = SoftwareServiceStatus;
  // The field order here is the order in the encoded JSON, which the status test's goldens compare
  // byte for byte.
  return json::record<S>("SoftwareServiceStatus", field("currentSha256", &S::currentSha256, omitEmpty),
                         field("templateSha256", &S::templateSha256, omitEmpty),
                         field("matchesTemplate", &S::matchesTemplate), field("canRefresh", &S::canRefresh),
                         field("pending", &S::pending, omitEmpty), field("error", &S::error, omitEmpty),
                         field("hostControl", &S::hostControl, omitEmpty));
}

}  // namespace zorv::manager
