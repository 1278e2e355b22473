/*
 * Drives the production adapter against a temporary tree, checking for each slot either success or
 * the exact refusal it gives. Files are placed under the config's roots to switch each gate from
 * pass to refuse. One config and one release are shared through the whole test, so the order of
 * steps matters: releaseRoot is set before the compiled check, the journal file is removed before
 * the restore check, and runtimeDataRoot is set before the history checks.
 */
#include "runtime/manager/supervision/process_neighbours.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "runtime/manager/releases/release.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/migration_builder.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

TEST(ProductionProcessNeighbours, WhatThisBuildConfirmsAndWhatItRefuses) {
  fs::testing::TestTree t;
  Config config = testing::validConfig();
  config.stateRoot = t / "state";
  // The data directory is made up front because the migration and restore gates read files written
  // under stateRoot/data.
  std::filesystem::create_directories(config.stateRoot + "/data");
  auto n = productionProcessNeighbours();
  Release release;
  release.name = "b1-0123456789abcdef";
  release.manifest.formatVersion = 4;

  // With format version 4 the call succeeds and returns an empty environment list.
  auto entries = n->prepareCompiledStartup(Context::background(), config, release);
  ASSERT_TRUE(entries) << entries.error().text();
  EXPECT_TRUE(entries->empty());
  // A compiled release is started only with its verified selection.
  config.releaseRoot = t / "releases";
  std::filesystem::create_directories(config.releaseRoot);
  // Format version 5 with an empty release root fails as not found and writes no
  // presentation-current.json.
  release.manifest.formatVersion = 5;
  auto compiled = n->prepareCompiledStartup(Context::background(), config, release);
  ASSERT_FALSE(compiled);
  EXPECT_TRUE(compiled.error().isNotFound()) << compiled.error().text();
  EXPECT_FALSE(std::filesystem::exists(config.releaseRoot + "/presentation-current.json"));

  EXPECT_TRUE(n->migrationNotPending(config));
  // Starts from a complete journal and rewrites its phase to "installing", so the gate sees an
  // unfinished migration.
  migrationJournal installing = testing::completeMigration(config);
  installing.phase = "installing";
  testing::writeMigration(config, installing, std::nullopt);
  auto pending = n->migrationNotPending(config);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().text(), "initial migration incomplete; explicit completion/recovery required");
  // An empty JSON object in the journal's place changes the refusal to an identity/inventory
  // error.
  fs::testing::writeFile(config.stateRoot + "/data/initial-migration.json", "{}", 0600);
  EXPECT_EQ(n->migrationNotPending(config).error().text(), "migration journal identity/inventory invalid");
  // Removed so the journal does not linger into the later gates.
  std::filesystem::remove(config.stateRoot + "/data/initial-migration.json");

  // The restore gate is the state controller's own.
  EXPECT_TRUE(n->stateRestoreComplete(config));
  // An empty JSON object as the restore workspace makes the same gate refuse.
  fs::testing::writeFile(config.stateRoot + "/data/mysql-restore-workspace.json", "{}", 0600);
  auto workspace = n->stateRestoreComplete(config);
  ASSERT_FALSE(workspace);
  EXPECT_EQ(workspace.error().text(), "invalid MySQL restore workspace");

  // The initial owner's own answers: no receipt, and a development
  // enrollment no legacy controller loads for.
  EXPECT_EQ(n->initialProductionExitEvidence(Context::background(), 1, 1, config).error().text(),
            "protected Linux legacy cutover enrollment required");
  EXPECT_EQ(n->claimInitialOwner("op", config, release).error().text(),
            "initial ownership already used or not provisioned; missing process metadata requires recovery");
  EXPECT_EQ(n->refuseInitialOwnerStart("op", config, release).error().text(),
            "initial owner refusal differs from exact startup claim");

  // The readiness gate is the history gate's own: no archive is nothing to
  // read, but nothing to start a history release on either.
  config.runtimeDataRoot = t / "data-root";
  // Empty backend settings with a release that declares no runtime section pass the gate.
  EXPECT_TRUE(n->requireReadyHistoryReader(Context::background(), {}, config, release));
  // Declaring runtime features, history-mapping-v1 among them, turns the same call into an error
  // whose operation code asks for a history migration.
  release.manifest.runtime.emplace();
  release.manifest.runtime->managerFeatureCatalogVersion = 2;
  release.manifest.runtime->requiredManagerFeatures =
      std::vector<std::string>{"history-mapping-v1", "manager-project-feature-catalog-v2"};
  auto reader = n->requireReadyHistoryReader(Context::background(), {}, config, release);
  ASSERT_FALSE(reader);
  EXPECT_EQ(findOperationError(reader.error())->code, "runtime_history_migration_required");
}

}  // namespace
}  // namespace zorv::manager
