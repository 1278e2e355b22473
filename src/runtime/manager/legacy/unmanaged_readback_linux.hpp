#pragma once

// The read-only readback of an unmanaged legacy installation: the signed
// candidate release runs once as a sandboxed transient service under the
// backend account, reads the held-command catalog back from the field
// connections and must return an exact read-only report. A run whose end
// cannot be confirmed stops every further step.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/process/tools.hpp"
#include "core/handover/readback.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/legacy/legacy_paths.hpp"

namespace zorv::manager {

class LegacyPKI;
struct Release;

// Fails once the legacy owners are no longer confirmed stopped.
using readbackExitVerifier = std::function<Status(const Context& ctx)>;

struct ReadbackOptions {
  process::Tools tools = process::Tools::production();
  const LegacyPaths* paths = &productionLegacyPaths();
  // The whole service run, from the caller's context.
  std::chrono::nanoseconds runLimit = std::chrono::seconds(155);
  // Stop and confirmation after a failed run, whatever the caller's context.
  std::chrono::nanoseconds stopLimit = std::chrono::seconds(20);
  // One query of the unit's state.
  std::chrono::nanoseconds showLimit = std::chrono::seconds(10);
  // How long a killed run's outputs may stay open.
  std::chrono::nanoseconds outputGrace = std::chrono::seconds(2);
};

// The systemd-run argument list of the probe, or an error when the request,
// the enrollment, the release or the backend account is out of scope.
Result<std::vector<std::string>> originalReadbackArguments(
    const Config& config, const Release& release, const PrivateSettings& settings,
    const handover::Request& request, const LegacyPaths& paths = productionLegacyPaths());

// Creates the new workspace and hands it, with the materialised identity,
// to the backend account.
Status prepareReadbackIdentity(std::string_view workspace, const LegacyPKI* pki,
                               const PrivateSettings& settings);

Result<handover::Report> runOriginalReadback(const Context& ctx, const Config& config, const Release& release,
                                             const PrivateSettings& settings,
                                             const handover::Request& request, const LegacyPKI* pki,
                                             const readbackExitVerifier& verifier,
                                             const ReadbackOptions& options = {});

// One redacted line of the service's standard error.
std::string readbackDiagnostic(std::string_view text, const handover::Request& request);

// Succeeds only when the probe's transient unit has no process left.
Status originalReadbackExited(const Context& ctx, std::string_view probeId,
                              const ReadbackOptions& options = {});

namespace detail {
// Test seam: runs with the workspace right after the identity was
// materialised into it, before it is walked.
void setReadbackIdentityHook(std::function<void(std::string_view workspace)> hook);
}  // namespace detail

}  // namespace zorv::manager
