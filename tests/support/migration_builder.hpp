#pragma once

// Test-only: the records the operator conversion tool leaves in
// <stateRoot>/data, built valid for an enrollment so that a test changes one
// thing at a time.

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "core/database/digest.hpp"
#include "core/database/sequences.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/state/migration.hpp"
#include "runtime/manager/state/migration_copy.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager::testing {

inline std::string hex64(char c) { return std::string(64, c); }

// The digests of an empty archive as a stored list carries them: every
// automatic-key table with its high-water mark.
inline std::vector<database::TableDigest> emptyArchiveDigests() {
  std::vector<database::TableDigest> list = database::withLegacyEmptyDigests({});
  auto automatic = database::automaticColumns();
  EXPECT_TRUE(automatic);
  for (auto& d : list) {
    if (automatic && automatic->contains(d.table)) d.sequenceHighWater = "0";
  }
  return list;
}

// A "complete" migration of the enrollment's identity, with a verified
// snapshot, the empty archive's digests and one prepared file; legacyPki is
// set, as production requires.
inline migrationJournal completeMigration(const Config& config) {
  migrationJournal j;
  j.formatVersion = 3;
  j.projectId = config.identity.projectId;
  j.profileId = config.identity.profileId;
  j.id = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  j.legacyRequestId = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
  j.releaseName = "build-42-0123456789abcdef";
  j.buildId = "build-42";
  j.manifestSha256 = hex64('1');
  j.phase = "complete";
  j.updatedAt = "2026-12-14T10:00:00.5Z";
  j.environmentSha256 = hex64('2');
  j.originalFiles = {{"projects/main.json", {.bytes = 12, .sha256 = hex64('3')}}};
  j.preparedFiles = {{"projects/main.json", {.bytes = 12, .sha256 = hex64('3')}}};
  j.legacyPki = LegacyPKIReceipt{.sourceSha256 = hex64('4'),
                                 .certificateSha256 = hex64('5'),
                                 .applicationUri = "urn:plant-7:client",
                                 .trustedCount = 1,
                                 .issuerCount = 0};
  j.snapshot =
      Snapshot{.id = "9d8c7b6a-5f4e-4d3c-8b2a-190817161514", .sha256 = hex64('6'), .schemaVersion = 1};
  j.tables = emptyArchiveDigests();
  return j;
}

inline recoverycopy::Metadata migrationTransfer(const migrationJournal& j) {
  return {.formatVersion = 1,
          .scope = {.projectId = j.projectId,
                    .profileId = j.profileId,
                    .migrationId = j.id,
                    .legacyRequestId = j.legacyRequestId},
          .snapshotId = j.snapshot ? j.snapshot->id : "",
          .sha256 = j.snapshot ? j.snapshot->sha256 : "",
          .bytes = 4096,
          .challenge = hex64('7')};
}

// The copy journal of a migration whose recovery copy was saved.
inline migrationCopyJournal savedCopy(const migrationJournal& j) {
  recoverycopy::Metadata transfer = migrationTransfer(j);
  return {.formatVersion = 1, .transfer = transfer, .copy = recoverycopy::Receipt{transfer, hex64('8')}};
}

inline std::string migrationJournalPath(const Config& config) {
  return config.stateRoot + "/data/initial-migration.json";
}

inline std::string migrationCopyPath(const Config& config, const std::string& id) {
  return config.stateRoot + "/data/initial-migration-copy-" + id + ".json";
}

// Writes both documents owner-only, as the conversion tool leaves them.
inline void writeMigration(const Config& config, const migrationJournal& j,
                           const std::optional<migrationCopyJournal>& copy) {
  fs::testing::writeFile(migrationJournalPath(config), json::encode(j, true), 0600);
  if (copy) fs::testing::writeFile(migrationCopyPath(config, j.id), json::encode(*copy, true), 0600);
}

}  // namespace zorv::manager::testing
