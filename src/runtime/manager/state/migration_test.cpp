/*
 * Checks how loadMigration reads the initial migration journal and its separate recovery copy
 * journal, and how requireMigrationRecoveryCopy gates on the result. The Migration fixture builds
 * a private state tree with a data directory and a development config. Each test writes the
 * journal, the copy journal or both through the support helpers, or by hand. It then compares the
 * exact error text of the load with the text expected. Most tests are tables: each case starts
 * from a fresh valid journal or copy, breaks one rule, and expects the message of the check that
 * should refuse it, where an empty text means success. ProductionMigration repeats the trust
 * checks under /run in production mode.
 */
#include "runtime/manager/state/migration.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/manager/state/migration_copy.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/migration_builder.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

namespace sfs = std::filesystem;
using fs::testing::TestTree;
using fs::testing::writeFile;
using testing::completeMigration;
using testing::hex64;
using testing::savedCopy;
using testing::writeMigration;

// Each message names the check that refused a case; every case that must fail at the same check
// shares one constant, so a case refused by a different check shows up as a text mismatch.
constexpr const char* kIdentity = "migration journal identity/inventory invalid";
constexpr const char* kInventory = "migration file inventory invalid";
constexpr const char* kPKI = "migration OPC UA identity receipt invalid";
constexpr const char* kUnprepared = "unprepared migration contains a prepared snapshot";
constexpr const char* kReceiptMissing = "migration verified archive receipt missing";
constexpr const char* kTransfer = "protected migration recovery transfer scope invalid";
constexpr const char* kCopyInvalid = "protected migration recovery copy receipt invalid";
// Returned by requireMigrationRecoveryCopy, not by loadMigration: SavedCopyRule shows the journal
// still loads without a saved copy.
constexpr const char* kNoSavedCopy =
    "verified saved recovery copy required before installing initial migrated state";

// A development enrollment whose state root is a private tree; production
// trees live under /run, where every directory up to "/" is root's.
class Migration : public ::testing::Test {
 protected:
  // The parent defaults to /tmp and ProductionMigration passes /run; the chmod result is checked
  // with EXPECT, so a failure is reported but the fixture still builds. The data directory is
  // created under the state root because the loader opens it, as DataDirectoryBehindALinkIsRefused
  // shows.
  explicit Migration(const std::string& parent = "/tmp") : tree_(parent) {
    EXPECT_EQ(::chmod(tree_.path().c_str(), 0755), 0);
    config_ = testing::validConfig();
    config_.stateRoot = tree_ / "state";
    sfs::create_directories(config_.stateRoot + "/data");
  }

  TestTree tree_;
  // config_ starts from validConfig and is then pointed into tree_, so every path a test writes
  // lies inside the private tree.
  Config config_;
};

// Builds n entries named f0 to f{n-1}, each one byte with the same digest; the map keys are
// distinct, so manyFiles(4097) yields exactly 4,097 entries, one more than the 4,096 the cases
// accept.
std::map<std::string, stateFile> manyFiles(std::size_t n) {
  std::map<std::string, stateFile> files;
  for (std::size_t i = 0; i < n; ++i) files[fmt::format("f{}", i)] = {.bytes = 1, .sha256 = hex64('a')};
  return files;
}

// With no journal on disk the load succeeds with an empty value: the outer result is true and the
// inner optional is false.
TEST_F(Migration, NoJournalIsNone) {
  auto j = loadMigration(config_);
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_FALSE(*j);
}

TEST_F(Migration, AHandWrittenJournalLoadsWithItsCopy) {
  // The conversion tool's bytes as an operator would find them; the copy
  // journal's id is given in braces, the form the file name then carries.
  const std::string journal = R"({
  "formatVersion": 3,
  "projectId": "plant-7",
  "profileId": "line.a",
  "id": "{6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B}",
  "legacyRequestId": "0a1b2c3d4e5f4a6b8c7d8e9f0a1b2c3d",
  "releaseName": "build-42-0123456789abcdef",
  "buildId": "build-42",
  "manifestSha256": "1111111111111111111111111111111111111111111111111111111111111111",
  "phase": "prepared",
  "updatedAt": "2026-12-14T10:00:00+01:00",
  "environmentSha256": "2222222222222222222222222222222222222222222222222222222222222222",
  "originalFiles": {"projects/main.json": {"bytes": 0, "sha256": "3333333333333333333333333333333333333333333333333333333333333333"}},
  "preparedFiles": {"opcua-pki/own/certs/client.der": {"bytes": 2139095040, "sha256": "3333333333333333333333333333333333333333333333333333333333333333"}},
  "snapshot": {"id": "9d8c7b6a-5f4e-4d3c-8b2a-190817161514", "sha256": "6666666666666666666666666666666666666666666666666666666666666666", "schemaVersion": 1},
  "tables": )" + json::encode(testing::emptyArchiveDigests()) +
                              "}\n";
  // Mode 0600 is the owner-only form the loader requires; the copy journal below is written 0400,
  // so a read-only copy is accepted as well.
  writeFile(testing::migrationJournalPath(config_), journal, 0600);
  // The expected journal takes the hand-written id and request id, so that the transfer scope
  // savedCopy builds matches this journal; a scope of another migration or request would fail as
  // kTransfer.
  auto want = completeMigration(config_);
  want.id = "{6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B}";
  want.legacyRequestId = "0a1b2c3d4e5f4a6b8c7d8e9f0a1b2c3d";
  auto copy = savedCopy(want);
  writeFile(testing::migrationCopyPath(config_, want.id), json::encode(copy), 0400);

  auto j = loadMigration(config_);
  ASSERT_TRUE(j) << j.error().text();
  ASSERT_TRUE(*j);
  EXPECT_EQ((*j)->phase, "prepared");
  // The hand-written journal has no legacyPki key and still loads in development mode, unlike the
  // last check of TrustAndIdentityProof.
  EXPECT_FALSE((*j)->legacyPki);
  // The largest file size the loader accepts: the "size past the limit" case adds one byte and is
  // refused with kInventory.
  EXPECT_EQ((*j)->preparedFiles.at("opcua-pki/own/certs/client.der").bytes, 2139095040);
  // transfer and copy are refused as keys inside the journal itself, so these values can only come
  // from the copy journal file written above.
  EXPECT_EQ((*j)->transfer, copy.transfer);
  EXPECT_EQ((*j)->copy, copy.copy);
  EXPECT_TRUE(requireMigrationRecoveryCopy(**j));
}

// Each case breaks one rule of a valid "complete" journal with a saved copy.
TEST_F(Migration, JournalRulesInStepOrder) {
  using Edit = std::function<void(migrationJournal&)>;
  // name labels a failure, edit changes one field of a fresh complete journal, and want is the
  // expected error text, empty when the journal must load.
  const struct {
    const char* name;
    Edit edit;
    const char* want;
  } cases[] = {
      {"valid", [](migrationJournal&) {}, ""},
      {"format version 2", [](migrationJournal& j) { j.formatVersion = 2; }, kIdentity},
      {"other project", [](migrationJournal& j) { j.projectId = "plant-8"; }, kIdentity},
      {"other profile", [](migrationJournal& j) { j.profileId = "line.b"; }, kIdentity},
      {"id not a UUID", [](migrationJournal& j) { j.id = "migration-1"; }, kIdentity},
      {"request id not a UUID", [](migrationJournal& j) { j.legacyRequestId = ""; }, kIdentity},
      {"release name pattern", [](migrationJournal& j) { j.releaseName = "-release"; }, kIdentity},
      {"build id of 202 characters", [](migrationJournal& j) { j.buildId = std::string(202, 'b'); },
       kIdentity},
      {"manifest digest upper case", [](migrationJournal& j) { j.manifestSha256 = hex64('A'); }, kIdentity},
      {"environment digest short", [](migrationJournal& j) { j.environmentSha256 = std::string(63, '2'); },
       kIdentity},
      {"no original files", [](migrationJournal& j) { j.originalFiles.clear(); }, kIdentity},
      {"4,096 original files", [](migrationJournal& j) { j.originalFiles = manyFiles(4096); }, ""},
      {"4,097 original files", [](migrationJournal& j) { j.originalFiles = manyFiles(4097); }, kIdentity},
      {"4,097 prepared files", [](migrationJournal& j) { j.preparedFiles = manyFiles(4097); }, kIdentity},
      {"time without zone", [](migrationJournal& j) { j.updatedAt = "2026-12-14T10:00:00"; },
       "migration journal timestamp invalid"},
      {"original app.lock",
       [](migrationJournal& j) { j.originalFiles["app.lock"] = {.bytes = 1, .sha256 = hex64('a')}; },
       kInventory},
      {"deeper app.lock is a member",
       [](migrationJournal& j) { j.originalFiles["x/app.lock"] = {.bytes = 1, .sha256 = hex64('a')}; }, ""},
      {"prepared dot-dot",
       [](migrationJournal& j) { j.preparedFiles["../x"] = {.bytes = 1, .sha256 = hex64('a')}; }, kInventory},
      {"prepared runtime inventory",
       [](migrationJournal& j) {
         // A runtime-inventory.json below a subdirectory is still refused, while app.lock is
         // refused only at the top level.
         j.preparedFiles["a/runtime-inventory.json"] = {.bytes = 1, .sha256 = hex64('a')};
       },
       kInventory},
      {"negative size", [](migrationJournal& j) { j.originalFiles.begin()->second.bytes = -1; }, kInventory},
      {"size past the limit", [](migrationJournal& j) { j.preparedFiles.begin()->second.bytes = 2139095041; },
       kInventory},
      {"file digest upper case",
       [](migrationJournal& j) { j.preparedFiles.begin()->second.sha256 = hex64('A'); }, kInventory},
      {"empty application URI", [](migrationJournal& j) { j.legacyPki->applicationUri = ""; }, kPKI},
      {"application URI of 2,048 bytes",
       [](migrationJournal& j) { j.legacyPki->applicationUri = std::string(2048, 'u'); }, ""},
      {"application URI of 2,049 bytes",
       [](migrationJournal& j) { j.legacyPki->applicationUri = std::string(2049, 'u'); }, kPKI},
      {"513 trusted", [](migrationJournal& j) { j.legacyPki->trustedCount = 513; }, kPKI},
      {"negative issuers", [](migrationJournal& j) { j.legacyPki->issuerCount = -1; }, kPKI},
      {"source digest short", [](migrationJournal& j) { j.legacyPki->sourceSha256 = "00"; }, kPKI},
      {"certificate digest missing", [](migrationJournal& j) { j.legacyPki->certificateSha256 = ""; }, kPKI},
      {"capturing with a snapshot",
       [](migrationJournal& j) {
         // The snapshot is kept while tables and prepared files are cleared, so the snapshot alone
         // makes the capturing phase invalid.
         j.phase = "capturing";
         j.tables.clear();
         j.preparedFiles.clear();
       },
       kUnprepared},
      {"aborted with tables",
       [](migrationJournal& j) {
         // Here the tables are what remains, so tables alone make the aborted phase invalid.
         j.phase = "aborted";
         j.snapshot.reset();
         j.preparedFiles.clear();
       },
       kUnprepared},
      {"capturing with prepared files",
       [](migrationJournal& j) {
         // Only the prepared files remain, and they alone make the capturing phase invalid.
         j.phase = "capturing";
         j.snapshot.reset();
         j.tables.clear();
       },
       kUnprepared},
      {"capturing, nothing prepared",
       [](migrationJournal& j) {
         // An unprepared phase loads only when the snapshot, the tables and the prepared files are
         // all empty.
         j.phase = "capturing";
         j.snapshot.reset();
         j.tables.clear();
         j.preparedFiles.clear();
       },
       ""},
      {"prepared without snapshot", [](migrationJournal& j) { j.snapshot.reset(); }, kReceiptMissing},
      {"snapshot id not a UUID", [](migrationJournal& j) { j.snapshot->id = "s"; }, kReceiptMissing},
      {"snapshot digest short", [](migrationJournal& j) { j.snapshot->sha256 = "6"; }, kReceiptMissing},
      {"snapshot schema 2", [](migrationJournal& j) { j.snapshot->schemaVersion = 2; }, kReceiptMissing},
      {"27 digests", [](migrationJournal& j) { j.tables.resize(27); }, kReceiptMissing},
      {"28 digests", [](migrationJournal& j) { j.tables.resize(28); }, ""},
      {"no prepared files",
       [](migrationJournal& j) {
         // The installing phase keeps its snapshot and tables but has no prepared files, and is
         // refused as a missing receipt, so the receipt check covers the prepared inventory too.
         j.phase = "installing";
         j.preparedFiles.clear();
       },
       kReceiptMissing},
      {"unknown phase", [](migrationJournal& j) { j.phase = "Complete"; }, "migration journal phase invalid"},
  };
  // Each case edits a fresh complete journal, so edits never accumulate from one case to the next.
  for (const auto& c : cases) {
    migrationJournal j = completeMigration(config_);
    c.edit(j);
    // The copy journal follows the edited journal, so that only the one
    // rule of the case is broken.
    writeMigration(config_, j, j.snapshot ? std::optional(savedCopy(j)) : std::nullopt);
    // A successful load gives an empty error text, which the "valid" and other empty-want cases
    // rely on.
    EXPECT_EQ(errorText(loadMigration(config_)), c.want) << c.name;
  }
}

TEST_F(Migration, DocumentRulesBeforeTheContent) {
  const std::string path = testing::migrationJournalPath(config_);
  // valid is the encoded complete journal; appending spaces pads the file to an exact size. If
  // valid is N bytes, 1048576 − N spaces make exactly 1 MiB, which loads, and one more byte is
  // refused, so trailing whitespace counts toward the limit.
  const std::string valid = json::encode(completeMigration(config_));
  // Each make leaves one file at path. The duplicate-key case prepends a second formatVersion to
  // the one already in valid, and trailing content appends a second document; both are refused
  // like an unknown key.
  const struct {
    const char* name;
    std::function<void()> make;
    const char* want;
  } cases[] = {
      {"empty file", [&] { writeFile(path, "", 0600); },
       "regular bounded file required: initial-migration.json"},
      {"1 MiB and one byte", [&] { writeFile(path, valid + std::string(1048577 - valid.size(), ' '), 0600); },
       "regular bounded file required: initial-migration.json"},
      {"1 MiB exactly", [&] { writeFile(path, valid + std::string(1048576 - valid.size(), ' '), 0600); }, ""},
      {"link to a valid journal",
       [&] {
         // The link points at a valid regular journal and is still refused, so the final path
         // component is not followed.
         writeFile(path + ".real", valid, 0600);
         sfs::create_symlink(path + ".real", path);
       },
       "regular bounded file required: initial-migration.json"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "regular bounded file required: initial-migration.json"},
      {"readable by the group", [&] { writeFile(path, valid, 0640); },
       "owner-only migration journal required"},
      {"writable by others", [&] { writeFile(path, valid, 0602); }, "owner-only migration journal required"},
      {"unknown key", [&] { writeFile(path, valid.substr(0, valid.size() - 1) + ",\"note\":1}", 0600); },
       kIdentity},
      {"duplicate key", [&] { writeFile(path, "{\"formatVersion\":3," + valid.substr(1), 0600); }, kIdentity},
      {"trailing content", [&] { writeFile(path, valid + "{}", 0600); }, kIdentity},
      {"recovery transfer inside the journal",
       [&] {
         writeFile(path,
                   valid.substr(0, valid.size() - 1) + ",\"transfer\":" +
                       json::encode(testing::migrationTransfer(completeMigration(config_))) + "}",
                   0600);
       },
       kIdentity},
  };
  // The copy journal is written once before the loop; the loop removes only the journal and its
  // .real target, so each case meets the same valid copy.
  writeFile(testing::migrationCopyPath(config_, completeMigration(config_).id),
            json::encode(savedCopy(completeMigration(config_))), 0600);
  for (const auto& c : cases) {
    std::error_code ec;
    // The error_code form ignores files that do not exist, which is the case for .real in every
    // case but one.
    sfs::remove(path, ec);
    sfs::remove(path + ".real", ec);
    c.make();
    EXPECT_EQ(errorText(loadMigration(config_)), c.want) << c.name;
  }
}

// The data directory is replaced by a link to a real directory holding the same files; the load is
// refused with the link message instead of reading through it.
TEST_F(Migration, DataDirectoryBehindALinkIsRefused) {
  writeMigration(config_, completeMigration(config_), savedCopy(completeMigration(config_)));
  sfs::rename(config_.stateRoot + "/data", tree_ / "elsewhere");
  sfs::create_directory_symlink(tree_ / "elsewhere", config_.stateRoot + "/data");
  EXPECT_EQ(errorText(loadMigration(config_)), "symlink in manager trusted path");
}

// Only the copy journal is edited; the journal itself stays the complete one from below. "transfer
// only" shows a copy journal without a copy still loads.
TEST_F(Migration, CopyJournalRules) {
  using Edit = std::function<void(migrationCopyJournal&)>;
  const struct {
    const char* name;
    Edit edit;
    const char* want;
  } cases[] = {
      {"saved copy", [](migrationCopyJournal&) {}, ""},
      {"transfer only", [](migrationCopyJournal& c) { c.copy.reset(); }, ""},
      {"format version 2", [](migrationCopyJournal& c) { c.formatVersion = 2; }, kTransfer},
      {"transfer of another migration",
       [](migrationCopyJournal& c) { c.transfer.scope.migrationId = "11111111-2222-4333-8444-555555555555"; },
       kTransfer},
      {"transfer of another request",
       [](migrationCopyJournal& c) {
         // Changing the request id in the transfer scope alone is enough for kTransfer, like a
         // change of migration id or project.
         c.transfer.scope.legacyRequestId = "11111111-2222-4333-8444-555555555555";
       },
       kTransfer},
      {"transfer of another project", [](migrationCopyJournal& c) { c.transfer.scope.projectId = "x"; },
       kTransfer},
      {"transfer of another snapshot",
       [](migrationCopyJournal& c) { c.transfer.snapshotId = "11111111-2222-4333-8444-555555555555"; },
       kTransfer},
      {"transfer of other snapshot bytes", [](migrationCopyJournal& c) { c.transfer.sha256 = hex64('9'); },
       kTransfer},
      {"transfer without challenge", [](migrationCopyJournal& c) { c.transfer.challenge = ""; }, kTransfer},
      {"copy of other size", [](migrationCopyJournal& c) { c.copy->metadata.bytes = 4097; }, kCopyInvalid},
      {"copy with another challenge",
       [](migrationCopyJournal& c) { c.copy->metadata.challenge = hex64('c'); }, kCopyInvalid},
      {"copy without proof", [](migrationCopyJournal& c) { c.copy->proof = ""; }, kCopyInvalid},
      {"copy of another migration",
       [](migrationCopyJournal& c) {
         // The copy's own metadata scope is checked apart from the transfer scope and fails as
         // kCopyInvalid.
         c.copy->metadata.scope.migrationId = "11111111-2222-4333-8444-555555555555";
       },
       kCopyInvalid},
  };
  const migrationJournal journal = completeMigration(config_);
  for (const auto& c : cases) {
    // Each case edits a fresh saved copy of the same journal.
    migrationCopyJournal copy = savedCopy(journal);
    c.edit(copy);
    writeMigration(config_, journal, copy);
    EXPECT_EQ(errorText(loadMigration(config_)), c.want) << c.name;
  }
}

// The copy journal has its own bounds: 16,384 bytes load and one more is refused, and the error
// names the copy file with its id in lower case and without braces.
TEST_F(Migration, CopyJournalDocumentRules) {
  const migrationJournal journal = completeMigration(config_);
  const std::string path = testing::migrationCopyPath(config_, journal.id);
  const std::string valid = json::encode(savedCopy(journal));
  const struct {
    const char* name;
    std::function<void()> make;
    const char* want;
  } cases[] = {
      {"readable by others", [&] { writeFile(path, valid, 0604); },
       "owner-only migration copy receipt required"},
      {"16,385 bytes", [&] { writeFile(path, valid + std::string(16385 - valid.size(), ' '), 0600); },
       "regular bounded file required: initial-migration-copy-6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b.json"},
      {"16,384 bytes", [&] { writeFile(path, valid + std::string(16384 - valid.size(), ' '), 0600); }, ""},
      {"a link", [&] { sfs::create_symlink(testing::migrationJournalPath(config_), path); },
       "regular bounded file required: initial-migration-copy-6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b.json"},
      {"unknown key", [&] { writeFile(path, valid.substr(0, valid.size() - 1) + ",\"x\":0}", 0600); },
       kTransfer},
      {"not JSON", [&] { writeFile(path, "formatVersion: 1", 0600); }, kTransfer},
  };
  // The journal is written without a copy, and each case then creates only the copy file at path.
  writeMigration(config_, journal, std::nullopt);
  for (const auto& c : cases) {
    std::error_code ec;
    sfs::remove(path, ec);
    c.make();
    EXPECT_EQ(errorText(loadMigration(config_)), c.want) << c.name;
  }
}

// Without a saved copy the journal still loads: the gates that install the
// migrated state are what the missing copy stops.
TEST_F(Migration, SavedCopyRule) {
  // Each case chooses which copy journal to write and then edits the loaded journal in memory, so
  // requireMigrationRecoveryCopy is checked on states that loadMigration itself would refuse.
  const migrationJournal base = completeMigration(config_);
  using Edit = std::function<void(migrationJournal&)>;
  const struct {
    const char* name;
    std::optional<migrationCopyJournal> copyJournal;
    Edit edit;
    const char* want;
  } cases[] = {
      {"saved copy", savedCopy(base), [](migrationJournal&) {}, ""},
      {"no copy journal", std::nullopt, [](migrationJournal&) {}, kNoSavedCopy},
      {"copy journal without copy",
       migrationCopyJournal{.formatVersion = 1, .transfer = testing::migrationTransfer(base), .copy = {}},
       [](migrationJournal&) {}, kNoSavedCopy},
      {"copy no longer matching the transfer", savedCopy(base),
       [](migrationJournal& j) { j.copy->metadata.bytes = 1; }, kNoSavedCopy},
      {"transfer of another snapshot", savedCopy(base),
       [](migrationJournal& j) {
         // Both snapshot ids change together, so the transfer and the copy still agree with each
         // other but no longer with the journal's snapshot.
         j.transfer->snapshotId = j.copy->metadata.snapshotId = "11111111-2222-4333-8444-555555555555";
       },
       kNoSavedCopy},
      {"no snapshot", savedCopy(base), [](migrationJournal& j) { j.snapshot.reset(); }, kNoSavedCopy},
      {"copy without transfer", savedCopy(base), [](migrationJournal& j) { j.transfer.reset(); },
       kNoSavedCopy},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // The copy file is removed first because the "no copy journal" case writes none, and a copy
    // left from an earlier case would otherwise be loaded.
    sfs::remove(testing::migrationCopyPath(config_, base.id), ec);
    writeMigration(config_, base, c.copyJournal);
    auto loaded = loadMigration(config_);
    // Every case must load; if one does not, its name and the load error are printed.
    ASSERT_TRUE(loaded && *loaded) << c.name << ": " << errorText(loaded);
    migrationJournal j = **loaded;
    c.edit(j);
    // The status is wrapped in Result<void> so that errorText can read it like a load result.
    EXPECT_EQ(errorText(Result<void>(requireMigrationRecoveryCopy(j))), c.want) << c.name;
  }
}

// The id is a relative path, not a UUID; calling loadMigrationRecoveryCopy directly shows that its
// own identity check gives the error, not the journal's kIdentity.
TEST_F(Migration, CopyJournalNeedsAnExactMigrationId) {
  migrationJournal j = completeMigration(config_);
  j.id = "../initial-migration";
  EXPECT_EQ(errorText(Result<void>(loadMigrationRecoveryCopy(j, config_))),
            "exact migration copy journal identity required");
}

class ProductionMigration : public Migration {
 protected:
  // mode is set after the base constructor has filled config_ from validConfig, so production mode
  // is kept.
  ProductionMigration() : Migration("/run") { config_.mode = "production"; }
};

TEST_F(ProductionMigration, TrustAndIdentityProof) {
  migrationJournal j = completeMigration(config_);
  writeMigration(config_, j, savedCopy(j));
  // The first load must succeed, so each later failure comes from the one change made before it.
  ASSERT_TRUE(loadMigration(config_)) << errorText(loadMigration(config_));

  const std::string journal = testing::migrationJournalPath(config_);
  const std::string copy = testing::migrationCopyPath(config_, j.id);
  const char* kUntrusted = "production manager config/code/state path is not root protected";
  // Changing the owner to another account needs root. Each change is undone before the next, so
  // only one rule is broken at a time.
  ASSERT_EQ(::chown(copy.c_str(), 65534, 65534), 0);
  EXPECT_EQ(errorText(loadMigration(config_)), kUntrusted) << "copy journal of another owner";
  ASSERT_EQ(::chown(copy.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(journal.c_str(), 65534, 65534), 0);
  EXPECT_EQ(errorText(loadMigration(config_)), kUntrusted) << "journal of another owner";
  ASSERT_EQ(::chown(journal.c_str(), 0, 0), 0);
  // A data directory writable by its group is refused as not root protected; 0700 restores it.
  ASSERT_EQ(::chmod((config_.stateRoot + "/data").c_str(), 0770), 0);
  EXPECT_EQ(errorText(loadMigration(config_)), kUntrusted) << "group-writable data directory";
  ASSERT_EQ(::chmod((config_.stateRoot + "/data").c_str(), 0700), 0);

  // Without legacyPki the journal, which loads in development mode, is refused in production.
  j.legacyPki.reset();
  writeMigration(config_, j, savedCopy(j));
  EXPECT_EQ(errorText(loadMigration(config_)),
            "production migration requires original OPC UA identity proof");
}

}  // namespace
}  // namespace zorv::manager
