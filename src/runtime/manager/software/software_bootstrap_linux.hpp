#pragma once

// The bootstrap: the never-activated initial Manager upgraded to the signed
// Manager and recovery pair.

#include <functional>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/process/tools.hpp"
#include "base/process/users.hpp"
#include "core/updates/verifier.hpp"
#include "runtime/manager/software/software.hpp"
#include "runtime/manager/software/software_bootstrap.hpp"
#include "runtime/manager/software/software_linux.hpp"
#include "runtime/manager/software/software_paths.hpp"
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

struct BootstrapCandidate {
  SoftwareRelease release{};
  updates::Manager verifier{};
};

// What the bootstrap finds the host through. The control client stands on
// the daemon's floor, above this one: whoever calls hands in the client
// pinned to one process.
struct SoftwareBootstrapHost {
  const SoftwarePaths* paths = &SoftwarePaths::production();
  process::Tools tools = process::Tools::production();
  process::Users users = process::Users::production();
  ManagerControl control{};
  SoftwareTimings timings{};
  // The project beneath the Manager, as the stopped proofs see it.
  SoftwareProjectBuilder newProject = linuxSoftwareProject;
  // Test seam: runs once the request file is open and judged, before it is
  // read.
  std::function<void()> afterRequestChecked{};
};

// The staged executable copied to the protected recovery place a piece at
// a time, as the installer places its files; a staged file that is not a
// regular one of 1 to kExecutableLimit bytes, also while it is read, is
// refused as readBoundedFile refuses it.
Status provisionRecoveryExecutable(std::string_view staged, std::string_view recovery);

// With recover set, only an interrupted bootstrap is restored. version is
// the running Manager's own version text.
Result<SoftwareBootstrapResult> BootstrapSoftwareLinux(const Context& ctx, std::string_view requestPath,
                                                       std::string_view version, bool recover,
                                                       const SoftwareBootstrapHost& host);

// Restores every destination of the receipt to its before state and
// restarts the initial Manager; a failure leaves "recovery_required".
Result<SoftwareBootstrapResult> recoverSoftwareBootstrap(const Context& ctx, linuxSoftwareHost& host,
                                                         softwareBootstrapReceipt receipt);

}  // namespace zorv::manager
