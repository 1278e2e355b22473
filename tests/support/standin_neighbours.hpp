#pragma once

// Test-only: the supervisor's neighbours for a Manager whose backends are
// the stand-in Runtime. The release is validated for real; the stand-in is
// told, just before its launch, to answer as the release it is started
// from, with any extra scenario lines the test chose for that release.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "runtime/manager/compiled/compiled_startup.hpp"
#include "runtime/manager/releases/release.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "tests/fakes/fake_runtime.hpp"

namespace zorv::manager::testing {

// What the stand-in backend is told to answer as for a release: its
// project, build and protocol.
inline std::string standInScenario(const Manifest& m) {
  return "projectId=" + m.projectId + "\nbuildId=" + m.buildId + "\nprotocolVersion=" + m.protocolVersion +
         "\n";
}

class StandInNeighbours final : public processNeighbours {
 public:
  explicit StandInNeighbours(std::string dataRoot) : dataRoot_(std::move(dataRoot)) {}

  // Read at each launch: set it before the command that starts the release.
  std::map<std::string, std::string> extra;

  Status checkReleaseRecovery(const Context&, const Config&, const Release&) override { return ok(); }
  Status stateRestoreComplete(const Config&) override { return ok(); }
  Status migrationNotPending(const Config&) override { return ok(); }
  Result<InitialExitEvidence> initialProductionExitEvidence(const Context&, std::uint32_t, std::uint32_t,
                                                            const Config&) override {
    return fail("development enrollment expected");
  }
  Result<Release> ValidateRelease(const Context& ctx, std::string_view name, const Config& config) override {
    return manager::ValidateRelease(ctx, name, config);
  }
  Status requireReadyHistoryReader(const Context&, const BackendEnvironment&, const Config&,
                                   const Release&) override {
    return ok();
  }
  Result<std::vector<std::string>> prepareCompiledStartup(const Context& ctx, const Config& config,
                                                          const Release& release) override {
    fakes::writeScenario(dataRoot_, standInScenario(release.manifest) + extra[release.name]);
    // A compiled release is started on the presentation the Manager selects,
    // as in production; any other gets no entries.
    CompiledStartup startup = ZORV_TRY(manager::prepareCompiledStartup(ctx, config, release));
    return std::move(startup.environment);
  }
  Status claimInitialOwner(std::string_view, const Config&, const Release&) override {
    return fail("development enrollment expected");
  }
  Status refuseInitialOwnerStart(std::string_view, const Config&, const Release&) override {
    return fail("development enrollment expected");
  }

 private:
  std::string dataRoot_;
};

}  // namespace zorv::manager::testing
