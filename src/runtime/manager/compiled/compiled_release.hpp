#pragma once

// Compiled (format 5) releases: where one keeps its programs, how a staged
// transfer becomes an immutable release directory beside the packaged ones,
// and the compiled part of every later validation of such a directory.

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "runtime/manager/releases/release.hpp"

namespace zorv::presentation {
struct Manifest;
}

namespace zorv::manager {

struct BuildReport;
struct Manager;
struct compiledTransfer;

// <releaseRoot>/<release name>, plus "/payload" for a manifest of format 5:
// the directory whose bin/ holds the release's programs.
std::string compiledPayloadRoot(const Config& config, const Release& release);

// The build report a compiled release carries: the release manifest's
// identity and contract, and the graph's artifacts under payload/ in graph
// order.
BuildReport compiledReport(const Manifest& release, const presentation::Manifest& graph);

// Makes a promotion workspace read-only: directories and the graph's
// programs 0555, everything else 0444. A link is refused, never followed.
Status sealCompiledWorkspace(std::string_view directory, const presentation::Manifest& graph);

// Removes a workspace whatever state a crash or a seal left it in; errors
// are ignored. A crash's leftover is swept at the next start; one whose
// removal failed is listed for this process's next retry.
void removeCompiledWorkspace(std::string_view directory);

// Tries again to remove every listed workspace beneath the release root,
// and forgets each one that is gone. Run by the retention pass, under the
// activation lock, before it takes stock of the release root.
void retryCompiledWorkspaceRemovals(std::string_view releaseRoot);

// Turns the staged payload and the transfer's envelope into the validated
// release <releaseRoot>/<buildId>-<16 hex>. An existing release of that name
// is validated and reused, never built again or replaced; the staged payload
// is then the caller's to remove.
Result<Release> promoteCompiled(const Context& ctx, const Manager& manager, std::string_view stagedPayload,
                                const compiledTransfer& transfer, const Manifest& release,
                                const presentation::Manifest& graph);

// The release as the common checks found it, beside the verdict of its
// compiled part.
struct CompiledReleaseResult {
  Release release;
  Status status;
};

CompiledReleaseResult validateCompiledReleaseForPurpose(const Context& ctx,
                                                        const CompiledReleaseCheck& check);

// The same as a validator of installed releases: the release only when valid.
Result<Release> validateCompiledRelease(const Context& ctx, const CompiledReleaseCheck& check);

}  // namespace zorv::manager
