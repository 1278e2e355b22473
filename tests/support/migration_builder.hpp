#pragma once

// Test-only: the records the operator conversion tool leaves in
// <stateRoot>/data, built valid for an enrollment so that a test changes one
// thing at a time.

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "core/database/digest.hpp"
#include "core/database/sequences.hpp"
#include "core/originalcopy/key.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/legacy/original_copy_linux.hpp"
#include "runtime/manager/legacy/original_cutover_linux.hpp"
#include "runtime/manager/legacy/original_installation_capture_linux.hpp"
#include "runtime/manager/legacy/original_key_linux.hpp"
#include "runtime/manager/releases/candidate.hpp"
#include "runtime/manager/releases/release.hpp"
#include "runtime/manager/state/migration.hpp"
#include "runtime/manager/state/migration_copy.hpp"
#include "tests/support/original_copy_fixture.hpp"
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

// The records of an original-installation capture, as the conversion tool
// leaves them in <stateRoot>/data.

inline const std::string kOriginalCaptureId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
inline const std::string kOriginalKeyRequestId = "9b2f5a3e-1c4d-4e8f-9a6b-7c8d9e0f1a2b";

// A "complete" capture of the enrollment's identity whose sealed copy has
// `bytes` bytes with SHA-256 `sha256`, kept with two signing keys.
inline originalCaptureRecord originalCapture(const Config& config, const std::string& id = kOriginalCaptureId,
                                             std::int64_t bytes = 4096,
                                             const std::string& sha256 = hex64('9')) {
  originalCaptureRecord r;
  r.formatVersion = 1;
  r.projectId = config.identity.projectId;
  r.profileId = config.identity.profileId;
  r.id = id;
  r.phase = "complete";
  r.policySha256 = hex64('c');
  r.buildId = "legacy-4.2";
  r.protocolVersion = "v3";
  r.trustedKeys = {{"line", originalcopy::testing::kOtherEd25519Pem},
                   {"studio", originalcopy::testing::kEd25519Pem}};
  r.reference = OriginalBundleReference{
      1, r.projectId, r.profileId, "6ba7b810-9dad-11d1-80b4-00c04fd430c8", r.buildId, "v3", bytes, sha256};
  r.createdAt = "2026-12-14T09:00:00Z";
  r.updatedAt = "2026-12-14T09:30:00.25Z";
  return r;
}

// What the operator is given to save of a capture.
inline originalcopy::Metadata originalTransfer(const originalCaptureRecord& c) {
  originalcopy::Metadata m;
  m.formatVersion = 1;
  m.scope = {c.projectId, c.profileId, c.id};
  if (c.reference) {
    const OriginalBundleReference& r = *c.reference;
    m.reference = {r.formatVersion, r.projectId,       r.profileId, r.id,
                   r.buildId,       r.protocolVersion, r.bytes,     r.sha256};
  }
  m.trustedKeys = c.trustedKeys;
  m.challenge = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  return m;
}

// The copy journal; confirmed with `proof` unless it is empty.
inline originalCopyJournal originalCopy(const originalCaptureRecord& c,
                                        const std::string& proof = hex64('8')) {
  originalCopyJournal j{.formatVersion = 1, .transfer = originalTransfer(c), .copy = std::nullopt};
  if (!proof.empty()) j.copy = originalcopy::Receipt{j.transfer, proof};
  return j;
}

// An unconfirmed recovery-key request for the transfer, issued at `issuedAt`.
inline originalKeyRecord originalKeyRequest(const originalcopy::Metadata& transfer,
                                            const std::string& issuedAt = "2026-12-14T10:00:00Z",
                                            const std::string& id = kOriginalKeyRequestId) {
  auto issued = time::parseRfc3339(issuedAt);
  EXPECT_TRUE(issued) << issuedAt;
  originalKeyRecord r;
  r.formatVersion = 1;
  r.challenge = originalcopy::testing::challengeFor(
      transfer, issuedAt, time::formatRfc3339(issued.value_or(time::Instant{}) + std::chrono::minutes(10)));
  r.challenge.id = id;
  return r;
}

// The request confirmed at `confirmedAt` with the proof of `passphrase`.
inline originalKeyRecord confirmedOriginalKey(const originalcopy::Metadata& transfer,
                                              const std::string& passphrase,
                                              const std::string& issuedAt = "2026-12-14T10:00:00Z",
                                              const std::string& confirmedAt = "2026-12-14T10:01:00Z") {
  originalKeyRecord r = originalKeyRequest(transfer, issuedAt);
  auto at = time::parseRfc3339(confirmedAt);
  EXPECT_TRUE(at) << confirmedAt;
  auto proof =
      originalcopy::ProveRecoveryKey(passphrase, at.value_or(time::Instant{}), transfer, r.challenge);
  EXPECT_TRUE(proof) << (proof ? "" : proof.error().text());
  if (proof) r.receipt = *proof;
  r.confirmedAt = confirmedAt;
  return r;
}

inline originalKeyPointer originalKeyPointerOf(const originalcopy::Metadata& transfer,
                                               const std::string& id = kOriginalKeyRequestId) {
  return {.formatVersion = 1, .scope = transfer.scope, .id = id};
}

// The preparation of the legacy cutover `legacyRequestId` onto the release
// `releaseName` (build `buildId`, manifest digest `manifestSha256`).
inline originalCutoverRecord originalCutoverPreparation(
    const Config& config, const originalCaptureRecord& capture, const originalCutoverSource& source,
    const std::string& legacyRequestId, const std::string& releaseName, const std::string& buildId,
    const std::string& manifestSha256) {
  originalCutoverRecord r;
  r.formatVersion = 1;
  r.projectId = config.identity.projectId;
  r.profileId = config.identity.profileId;
  r.selection = {legacyRequestId, releaseName};
  r.captureId = capture.id;
  r.reference = capture.reference.value_or(OriginalBundleReference{});
  r.source = source;
  r.buildId = buildId;
  r.manifestSha256 = manifestSha256;
  r.preparedAt = "2026-12-14T10:02:00Z";
  return r;
}

// <stateRoot>/data/<name>, owner-only, as the conversion tool writes it.
template <class T>
std::string writeOriginalRecord(const Config& config, const std::string& name, const T& record) {
  return fs::testing::writeFile(config.stateRoot + "/data/" + name, json::encode(record, true), 0600);
}

// The signed candidate's preflight receipt for the conversion's operation.
inline std::string writeCandidatePreflight(const Config& config, const std::string& requestId,
                                           const Release& candidate, bool originalReadback) {
  candidateCheckReceipt preflight{.formatVersion = 1,
                                  .projectId = config.identity.projectId,
                                  .profileId = config.identity.profileId,
                                  .requestId = requestId,
                                  .releaseName = candidate.name,
                                  .buildId = candidate.manifest.buildId,
                                  .manifestSha256 = candidate.manifestSha256,
                                  .reportSha256 = std::string(64, 'e'),
                                  .checkedAt = "2026-12-14T09:50:00Z",
                                  .originalReadback = originalReadback};
  return writeOriginalRecord(config, "initial-candidate-" + requestId + ".json", preflight);
}

}  // namespace zorv::manager::testing
