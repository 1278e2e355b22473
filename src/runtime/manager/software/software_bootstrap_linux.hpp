#pragma once

// The bootstrap: the never-activated initial Manager upgraded to the signed
// Manager and recovery pair.

#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "runtime/manager/software/software_result.hpp"

namespace zorv::manager {

struct SoftwareBootstrapResult {
  bool installed = false;
  bool recovered = false;
  SoftwareHealth health{};
};

constexpr auto jsonFields(json::Tag<SoftwareBootstrapResult>) {
  using json::field;
  using R = SoftwareBootstrapResult;
  return json::record<R>("SoftwareBootstrapResult", field("installed", &R::installed),
                         field("recovered", &R::recovered), field("health", &R::health));
}

// With recover set, only an interrupted bootstrap is restored.
Result<SoftwareBootstrapResult> BootstrapSoftwareLinux(const Context& ctx, std::string_view requestPath,
                                                       std::string_view version, bool recover);

}  // namespace zorv::manager
