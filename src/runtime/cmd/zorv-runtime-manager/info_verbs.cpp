// self-test: what this executable is and supports, printed without an
// enrollment so that a newer Manager can probe a candidate executable.

#include <sstream>

#include "base/flags/flags.hpp"
#include "core/managerwire/self_test.hpp"
#include "runtime/cmd/zorv-runtime-manager/cli.hpp"
#include "runtime/manager/releases/project_feature_catalog.hpp"
#include "runtime/manager/releases/project_features.hpp"

namespace zorv::cli {

Status selfTest(Invocation& inv) {
  std::string dataRoot;
  std::int64_t catalogVersion = 0;
  flags::FlagSet set("self-test");
  set.stringVar(&dataRoot, "data-root", "", "Unused isolated self-test directory");
  set.intVar(&catalogVersion, "feature-catalog-version", 0, "Explicit opt-in feature catalog version");
  std::ostringstream diagnostics;
  Status parsed = set.parse(inv.args, diagnostics);
  if (!parsed) {
    ZORV_TRY(inv.io.err(diagnostics.str()));
    return fail(parsed.error());
  }
  // The directory is accepted for callers that isolate every probe; nothing
  // is created or read there.
  if (!set.args().empty() || (!dataRoot.empty() && !dataRoot.starts_with('/'))) {
    return fail("invalid isolated Manager self-test arguments");
  }
  switch (catalogVersion) {
    case 0: {
      managerwire::ManagerSelfTestReport report{
          .application = "Zorv Runtime Manager",
          .features = {"software-update-v1", "software-boot-recovery-v1"},
          .managerProtocol = 1,
          .plcContacted = false,
          .projectFeatures = manager::projectFeaturesForPlatform("linux", "amd64"),
          .servicesStarted = false,
          .stateSchema = 1,
          .version = std::string(kManagerVersion)};
      return inv.io.printJSON(report);
    }
    case 2: {
      auto built = manager::ProjectFeatureCatalog(inv.ctx, kManagerVersion);
      ZORV_TRY(built.status);
      return inv.io.printJSON(built.catalog);
    }
    case 3: {
      auto built = manager::ProjectFeatureCatalogV3(inv.ctx, kManagerVersion);
      ZORV_TRY(built.status);
      return inv.io.printJSON(built.catalog);
    }
    default:
      return fail("unsupported Manager feature catalog version");
  }
}

}  // namespace zorv::cli
