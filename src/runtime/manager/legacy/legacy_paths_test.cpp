/*
 * Pins every field of the production path table to its exact string. It also checks that the
 * initial owner's host description takes its conversion-policy list from this same table, so a
 * changed path fails here instead of drifting between the two.
 */
#include "runtime/manager/legacy/legacy_paths.hpp"

#include <gtest/gtest.h>

#include "runtime/manager/state/initial_owner.hpp"

namespace zorv::manager {
namespace {

TEST(LegacyPaths, ProductionTableHoldsTheHostsFixedLocations) {
  const LegacyPaths& p = productionLegacyPaths();
  EXPECT_EQ(p.stateRoot, "/var/lib/zorv-runtime-manager");
  EXPECT_EQ(p.releaseRoot, "/opt/zorv-runtime/releases");
  EXPECT_EQ(p.runtimeDataRoot, "/var/lib/zorv-runtime/project");
  EXPECT_EQ(p.configDir, "/etc/zorv-runtime-manager");
  EXPECT_EQ(p.legacyPolicy, "/etc/zorv-runtime-manager/legacy.json");
  EXPECT_EQ(p.migrationPolicy, "/etc/zorv-runtime-manager/migration.json");
  EXPECT_EQ(p.capturePolicy, "/etc/zorv-runtime-manager/original-capture.json");
  EXPECT_EQ(p.originalSource, "/etc/zorv-runtime-manager/original-source.json");
  EXPECT_EQ(p.privateSettings, "/etc/zorv-runtime-manager/private.json");
  EXPECT_EQ(p.runtimeConfig, "/etc/zorv-runtime/config.json");
  EXPECT_EQ(p.readbackRoot, "/run");
  EXPECT_EQ(p.unmanagedUpdateLock, "/run/lock/r4417-0018-update.lock");
}

// The comparison is ordered: legacy policy, original source, capture policy, then the Runtime's
// own config. The migration policy and private settings are not in the expected list.
TEST(LegacyPaths, TheInitialOwnersConversionPoliciesComeFromTheTable) {
  const LegacyPaths& p = productionLegacyPaths();
  EXPECT_EQ(productionInitialOwnerHost().conversionPolicies,
            (std::vector<std::string>{p.legacyPolicy, p.originalSource, p.capturePolicy, p.runtimeConfig}));
}

}  // namespace
}  // namespace zorv::manager
