#pragma once

// Test-only: a device on which the conversion tool installed its prepared
// state, the way it does: a real offline backup of the prepared tree,
// restored by the state controller, and the migration journal and its
// saved copy written from what was installed.

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/database/schema.hpp"
#include "core/database/sqlite.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/legacy/legacy.hpp"
#include "runtime/manager/state/migration.hpp"
#include "runtime/manager/supervision/environment.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/migration_builder.hpp"
#include "tests/support/state_doubles.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager::testing {

struct InstalledMigration {
  explicit InstalledMigration(const std::string& parent = "/tmp") : tree(parent) {
    EXPECT_EQ(::chmod(tree.path().c_str(), 0755), 0);
    config = testing::withRootsUnder(validConfig(), tree.path());
    for (const char* d : {"data", "cache", "backups"}) {
      std::filesystem::create_directories(config.stateRoot + "/" + d);
    }
    std::filesystem::create_directories(config.releaseRoot);
    std::filesystem::create_directories(data("opcua-pki/own"));
    std::filesystem::create_directories(data("projects"));
    auto db = database::OpenSQLite(data("archive.sqlite"), true);
    EXPECT_TRUE(db) << db.error().text();
    if (db) {
      EXPECT_TRUE(database::Migrate(Context::background(), *db));
      db->close();
    }
    fs::testing::writeFile(data("projects/main.json"), "{}", 0600);
    fs::testing::writeFile(data("opcua-pki/own/cert.der"), "certificate", 0600);
    fs::testing::writeFile(data("opcua-pki/own/key.pem"), "key", 0600);
    fs::testing::writeFile(data("app.lock"), "", 0600);
  }

  // A second device in the same state, copied file by file, so that a case
  // may change it and leave the original as it was: a backup and its
  // restore cost seconds under the sanitizers.
  InstalledMigration(const InstalledMigration& original, const std::string& parent)
      : tree(parent), journal(original.journal) {
    EXPECT_EQ(::chmod(tree.path().c_str(), 0755), 0);
    config = testing::withRootsUnder(original.config, tree.path());
    std::filesystem::copy(
        original.tree.path(), tree.path(),
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  }

  [[nodiscard]] std::string data(const std::string& rel = "") const {
    return config.runtimeDataRoot + "/data" + (rel.empty() ? "" : "/" + rel);
  }

  // Backs the prepared tree up, restores it and writes the journal of a
  // migration in `phase` with its saved copy. The candidate is named by
  // `candidate` when given.
  void install(const std::string& phase = "complete", const Release* candidate = nullptr) {
    auto state =
        NewSQLiteState<TestSQLiteState>(std::string(16, 'p'), {{"ZORV_GO_AUTH_SECRET", "private"}}, 0, 0, "",
                                        config, std::make_shared<RecordingStateNeighbours>(log));
    ASSERT_TRUE(state) << state.error().text();
    auto snapshot = (*state)->Snapshot(Context::background(), nullptr);
    ASSERT_TRUE(snapshot) << snapshot.error().text();
    Status restored = (*state)->Restore(Context::background(), *snapshot);
    ASSERT_TRUE(restored) << restored.error().text();

    journal = completeMigration(config);
    journal.phase = phase;
    if (candidate != nullptr) {
      journal.releaseName = candidate->name;
      journal.buildId = candidate->manifest.buildId;
      journal.manifestSha256 = candidate->manifestSha256;
    }
    journal.snapshot = *snapshot;
    auto tables = databaseTables(Context::background(), data("archive.sqlite"));
    ASSERT_TRUE(tables) << tables.error().text();
    journal.tables = *tables;
    auto files = migrationFiles(Context::background(), config);
    ASSERT_TRUE(files) << files.error().text();
    journal.preparedFiles = *files;
    journal.originalFiles = *files;
    auto environment = loadBackendEnvironment({}, config);
    ASSERT_TRUE(environment) << environment.error().text();
    journal.environmentSha256 = environmentSha256(*environment);
    writeMigration(config, journal, savedCopy(journal));
  }

  // The journal as the gates read it, with its copy attached.
  [[nodiscard]] migrationJournal loaded() const {
    auto j = loadMigration(config);
    EXPECT_TRUE(j && *j) << (j ? "no journal" : j.error().text());
    return j && *j ? **j : migrationJournal{};
  }

  // What the old installation's verified stop reports for this migration.
  [[nodiscard]] LegacyStopReceipt stoppedLegacy() const {
    return {.projectId = config.identity.projectId,
            .profileId = config.identity.profileId,
            .requestId = journal.legacyRequestId,
            .candidateBuildId = journal.buildId,
            .phase = "stopped",
            .commandsReleased = true,
            .sessionsClosed = true,
            .stopped = true};
  }

  fs::testing::TestTree tree;
  migrationJournal journal;
  Config config;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
};

}  // namespace zorv::manager::testing
