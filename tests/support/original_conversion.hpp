#pragma once

// Test-only: the operator conversion tool played on a production tree. It
// writes the three source policies (through the test's path table), the
// capture record, the retained encrypted copy, the copy journal confirmed
// with the saved-copy proof, a recovery-key request confirmed with the proof
// of the device's backup passphrase, the verified-key pointer, the private
// settings and the cutover preparation, each owner-only and root-owned.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/json/record.hpp"
#include "core/originalcopy/labels.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/legacy/legacy.hpp"
#include "runtime/manager/legacy/legacy_paths.hpp"
#include "runtime/manager/legacy/migration_source.hpp"
#include "runtime/manager/legacy/original_source_enrollment.hpp"
#include "runtime/manager/releases/manifest.hpp"
#include "runtime/manager/releases/release.hpp"
#include "tests/support/migration_builder.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager::testing {

inline LegacyPin originalPin(char id, char image) { return {hex64(id), "sha256:" + hex64(image)}; }

struct OriginalConversion {
  // `config` is a production enrollment whose state root exists; the
  // Manager's configuration directory is made at `etcDir`.
  OriginalConversion(Config enrolled, const std::string& etcDir, std::string operation, Release release)
      : config(std::move(enrolled)), legacyRequestId(std::move(operation)), candidate(std::move(release)) {
    paths = productionLegacyPaths();
    paths.stateRoot = config.stateRoot;
    paths.releaseRoot = config.releaseRoot;
    paths.runtimeDataRoot = config.runtimeDataRoot;
    paths.configDir = etcDir;
    paths.legacyPolicy = etcDir + "/legacy.json";
    paths.migrationPolicy = etcDir + "/migration.json";
    paths.capturePolicy = etcDir + "/original-capture.json";
    paths.originalSource = etcDir + "/original-source.json";
    paths.privateSettings = etcDir + "/private.json";
    for (std::string rel : {"data", "backups"})
      std::filesystem::create_directories(config.stateRoot + "/" + rel);
    std::filesystem::create_directories(etcDir);
    for (const std::string& d :
         {etcDir, config.stateRoot, config.stateRoot + "/data", config.stateRoot + "/backups"}) {
      EXPECT_EQ(::chmod(d.c_str(), 0755), 0) << d;
    }
    owner.formatVersion = 1;
    owner.projectId = config.identity.projectId;
    owner.profileId = config.identity.profileId;
    owner.buildId = "legacy-4.2";
    owner.composeProject = "plant";
    owner.apiPort = 8080;
    owner.containers = {{"api", originalPin('1', '5')}, {"gateway", originalPin('2', '6')}};
    source = {1, owner.projectId, owner.profileId, "", originalPin('3', '7')};
    capturePolicy.formatVersion = 1;
    capturePolicy.projectId = owner.projectId;
    capturePolicy.profileId = owner.profileId;
    capturePolicy.package = "/var/lib/legacy/zorv-runtime-4.2.pkg";
    capturePolicy.packageSha256 = hex64('a');
    capturePolicy.protocolVersion = "v3";
    capturePolicy.containers = {{"api", originalPin('1', '5')},
                                {"gateway", originalPin('2', '6')},
                                {"mysql", originalPin('3', '7')},
                                {"web", originalPin('4', '8')}};
    capturePolicy.hostPaths = {"/srv/legacy/conf", "/srv/legacy/data"};
    capturePolicy.tools = {{"/usr/local/libexec/zorv-runtime", hex64('b')},
                           {"/usr/local/libexec/zorv-runtime-maintenance", hex64('c')},
                           {"/usr/local/libexec/zorv-runtime-recovery.py", hex64('d')}};
    // Spans more than one read buffer of the verification.
    retained.resize(300 * 1024 + 11);
    for (std::size_t i = 0; i < retained.size(); ++i) retained[i] = static_cast<char>((i * 37 + 11) & 0xff);
  }

  // Writes the three policies: the owner and capture policies compact, the
  // database source policy indented or compact. The digests are chained
  // again first, the capture policy's source digest over the bytes as
  // stored.
  void writePolicies() {
    source.legacyPolicySha256 = originalPolicyDigest(owner);
    capturePolicy.legacyPolicySha256 = source.legacyPolicySha256;
    const std::string sourceBytes = json::encode(source, indentedSource);
    capturePolicy.sourcePolicySha256 = manifestDigest(sourceBytes);
    fs::testing::writeFile(paths.legacyPolicy, json::encode(owner), 0600);
    fs::testing::writeFile(paths.migrationPolicy, sourceBytes, 0600);
    fs::testing::writeFile(paths.capturePolicy, json::encode(capturePolicy), 0600);
  }

  // The three policies as one enrollment instead of separate files; the
  // capture policy then binds the database policy's compact digest.
  void enrollPolicies() {
    source.legacyPolicySha256 = originalPolicyDigest(owner);
    capturePolicy.legacyPolicySha256 = source.legacyPolicySha256;
    capturePolicy.sourcePolicySha256 = originalPolicyDigest(source);
    originalSourceEnrollment e;
    e.formatVersion = 1;
    e.projectId = config.identity.projectId;
    e.profileId = config.identity.profileId;
    e.reviewSha256 = hex64('f');
    e.policies = {owner, source, capturePolicy};
    e.policiesSha256 = originalPolicyDigest(e.policies);
    for (const std::string& p : {paths.legacyPolicy, paths.migrationPolicy, paths.capturePolicy}) {
      std::filesystem::remove(p);
    }
    fs::testing::writeFile(paths.originalSource, json::encode(e, true), 0600);
  }

  [[nodiscard]] originalCutoverSource expectedSource() const {
    return {owner.buildId, originalPolicyDigest(owner), capturePolicy.sourcePolicySha256,
            originalPolicyDigest(capturePolicy)};
  }

  [[nodiscard]] std::string retainedPath() const {
    return config.stateRoot + "/backups/original-" + captureId + "/archive.zorvoriginal";
  }

  // The saved-copy proof over `bytes`, as the conversion tool computes it.
  [[nodiscard]] static std::string copyProof(const originalcopy::Metadata& m, const std::string& bytes) {
    crypto::HmacSha256 mac = proofStart(m);
    mac.update(bytes);
    return encoding::hexEncode(mac.finish());
  }

  // The same over `n` zero bytes, fed from memory.
  [[nodiscard]] static std::string zeroCopyProof(const originalcopy::Metadata& m, std::uint64_t n) {
    crypto::HmacSha256 mac = proofStart(m);
    forZeros(n, [&](std::string_view block) { mac.update(block); });
    return encoding::hexEncode(mac.finish());
  }

  // Lays out everything: the policies, the private settings, the records
  // and the retained copy.
  void write() {
    writePolicies();
    fs::testing::writeFile(paths.privateSettings,
                           R"({"port":8080,"environment":null,"backupPassphrase":")" + passphrase + "\"}",
                           0600);
    const bool sparse = sparseRetainedBytes > 0;
    std::string sha;
    if (sparse) {
      crypto::Sha256 zeros;
      forZeros(sparseRetainedBytes, [&](std::string_view block) { zeros.update(block); });
      sha = encoding::hexEncode(zeros.finish());
    } else {
      sha = encoding::hexEncode(crypto::sha256(retained));
    }
    capture = originalCapture(config, captureId,
                              static_cast<std::int64_t>(sparse ? sparseRetainedBytes : retained.size()), sha);
    capture.policySha256 = originalPolicyDigest(capturePolicy);
    capture.buildId = owner.buildId;
    capture.reference->buildId = owner.buildId;
    journal = originalCopy(capture, "");
    journal.copy =
        originalcopy::Receipt{journal.transfer, sparse ? zeroCopyProof(journal.transfer, sparseRetainedBytes)
                                                       : copyProof(journal.transfer, retained)};
    key = confirmedOriginalKey(journal.transfer, passphrase, issuedAt, confirmedAt);
    preparation =
        originalCutoverPreparation(config, capture, expectedSource(), legacyRequestId, candidate.name,
                                   candidate.manifest.buildId, candidate.manifestSha256);
    writeOriginalRecord(config, "original-capture-" + captureId + ".json", capture);
    writeOriginalRecord(config, "original-copy-" + captureId + ".json", journal);
    writeOriginalRecord(config, "original-key-" + key.challenge.id + ".json", key);
    writeOriginalRecord(config, "original-key-verified-" + captureId + ".json",
                        originalKeyPointerOf(journal.transfer, key.challenge.id));
    writeOriginalRecord(config, "original-cutover-" + legacyRequestId + ".json", preparation);
    std::filesystem::create_directories(std::filesystem::path(retainedPath()).parent_path());
    EXPECT_EQ(::chmod(std::filesystem::path(retainedPath()).parent_path().c_str(), 0700), 0);
    if (!sparse) {
      fs::testing::writeFile(retainedPath(), retained, 0600);
      return;
    }
    fs::testing::writeFile(retainedPath(), "", 0600);
    EXPECT_EQ(::truncate(retainedPath().c_str(), static_cast<off_t>(sparseRetainedBytes)), 0);
  }

  Config config;
  LegacyPaths paths;
  std::string legacyRequestId;
  Release candidate;
  std::string captureId = kOriginalCaptureId;
  std::string passphrase = "the device's backup passphrase, 2026";
  std::string issuedAt = "2026-12-14T10:00:00Z";
  std::string confirmedAt = "2026-12-14T10:01:00Z";
  bool indentedSource = true;
  // When set, the retained copy is this many zero bytes, a sparse file (its
  // holes are read as zeros), in place of `retained`.
  std::uint64_t sparseRetainedBytes = 0;

  LegacyPolicy owner;
  InitialMigrationPolicy source;
  originalInstallationPolicy capturePolicy;
  std::string retained;

  // Set by write().
  originalCaptureRecord capture;
  originalCopyJournal journal;
  originalKeyRecord key;
  originalCutoverRecord preparation;

 private:
  static crypto::HmacSha256 proofStart(const originalcopy::Metadata& m) {
    auto key = encoding::hexDecode(m.challenge).value_or(std::vector<std::uint8_t>{});
    crypto::HmacSha256 mac(key);
    mac.update(originalcopy::kCopyProofLabel);
    mac.update(json::encode(m));
    mac.update(std::string_view("\0", 1));
    return mac;
  }

  template <class Feed>
  static void forZeros(std::uint64_t n, Feed feed) {
    const std::string block(std::size_t{1} << 20, '\0');
    for (std::uint64_t left = n; left > 0;) {
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      feed(std::string_view(block).substr(0, k));
      left -= k;
    }
  }
};

}  // namespace zorv::manager::testing
