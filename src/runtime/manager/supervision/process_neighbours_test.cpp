#include "runtime/manager/supervision/process_neighbours.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "runtime/manager/releases/release.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

TEST(ProductionProcessNeighbours, WhatThisBuildConfirmsAndWhatItRefuses) {
  fs::testing::TestTree t;
  Config config = testing::validConfig();
  config.stateRoot = t / "state";
  std::filesystem::create_directories(config.stateRoot + "/data");
  auto n = productionProcessNeighbours();
  Release release;
  release.name = "b1-0123456789abcdef";
  release.manifest.formatVersion = 4;

  auto entries = n->prepareCompiledStartup(config, release);
  ASSERT_TRUE(entries) << entries.error().text();
  EXPECT_TRUE(entries->empty());
  release.manifest.formatVersion = 5;
  auto compiled = n->prepareCompiledStartup(config, release);
  ASSERT_FALSE(compiled);
  EXPECT_EQ(compiled.error().text(), "compiled release validation unavailable");

  EXPECT_TRUE(n->migrationNotPending(config));
  fs::testing::writeFile(config.stateRoot + "/data/initial-migration.json", "{}", 0600);
  auto pending = n->migrationNotPending(config);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().text(), "initial migration incomplete; explicit completion/recovery required");

  // The restore gate is the state controller's own.
  EXPECT_TRUE(n->stateRestoreComplete(config));
  fs::testing::writeFile(config.stateRoot + "/data/mysql-restore-workspace.json", "{}", 0600);
  auto workspace = n->stateRestoreComplete(config);
  ASSERT_FALSE(workspace);
  EXPECT_EQ(workspace.error().text(), "invalid MySQL restore workspace");

  const std::string interim =
      "activation/service operations are not exposed until trusted controllers are integrated";
  EXPECT_EQ(n->initialProductionExitEvidence(Context::background(), 1, 1, config).error().text(), interim);
  EXPECT_EQ(n->claimInitialOwner("op", config, release).error().text(), interim);
  EXPECT_EQ(n->refuseInitialOwnerStart("op", config, release).error().text(), interim);

  // The readiness gate is the history gate's own: no archive is nothing to
  // read, but nothing to start a history release on either.
  config.runtimeDataRoot = t / "data-root";
  EXPECT_TRUE(n->requireReadyHistoryReader(Context::background(), {}, config, release));
  release.manifest.runtime = RuntimeContract{
      .requiredManagerFeatures =
          std::vector<std::string>{"history-mapping-v1", "manager-project-feature-catalog-v2"},
      .managerFeatureCatalogVersion = 2};
  auto reader = n->requireReadyHistoryReader(Context::background(), {}, config, release);
  ASSERT_FALSE(reader);
  EXPECT_EQ(findOperationError(reader.error())->code, "runtime_history_migration_required");
}

}  // namespace
}  // namespace zorv::manager
