/*
 * Table-driven tests of the takeover payload checks. Fixtures build a valid migration, recovery
 * receipt, original receipt and key proof for project "plant" and profile "line". Each case
 * applies one edit to a fresh fixture and expects Validate's exact error text, where an empty
 * string means success. The JSON goldens run payloads through testing::roundTrip.
 */
#include "core/managerwire/migration.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/managerwire/wire_test_support.hpp"

namespace zorv::managerwire {
namespace {

using testing::hex64;
using testing::kUuid;
using testing::kUuid2;

// These are copies of the sentences in migration.cpp; the cases compare whole strings, so a change
// of wording on either side fails the test.
const std::string kMigStatus = "migration status cannot contain mutation or transfer data";
const std::string kMigScope = "exact migration and stopped old-owner identities required";
const std::string kMigExport = "migration export cannot confirm an existing receipt";
const std::string kMigCopy = "verified saved recovery copy with the exact migration scope required";
const std::string kMigUnsupported = "unsupported initial migration recovery action";
const std::string kCapture = "exact original-capture identity required";
const std::string kPrepare = "exact original recovery preparation selection required";
const std::string kUnexpectedCutover = "unexpected original recovery preparation selection";
const std::string kChallenge = "exact original recovery-key challenge UUID required";
const std::string kConfirmKey = "exact issued original recovery-key proof required";
const std::string kUnexpectedKey = "unexpected original recovery-key proof data";
const std::string kConfirmCopy = "exact saved original-copy receipt required";
const std::string kUnexpectedCopy = "unexpected original-copy receipt";
const std::string kOrigUnsupported = "unsupported original recovery helper action";
const std::string kSelection = "exact legacy operation UUID and signed release name required";

// A well-formed PEM public key for originalReceipt's trusted key list; the case that replaces it
// with "x" shows that a malformed key makes the receipt fail.
const std::string kEd25519 =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAagafq5AJoV0sNyXnUPw7KO4xWnQ+k4Ms24RDC2I9Hgo=\n"
    "-----END PUBLIC KEY-----\n";
// Serves both as the capture id and as a wrong migration id; one case uppercases it to show that
// capture ids are compared case-sensitively.
const std::string kCaptureId = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

// Builds a receipt for scope plant/line/migrationId/kUuid2, which is the scope of migration();
// passing kCaptureId instead of kUuid gives the "another migration" case.
recoverycopy::Receipt recoveryReceipt(std::string migrationId) {
  recoverycopy::Receipt r;
  r.metadata.formatVersion = 1;
  r.metadata.scope = {"plant", "line", std::move(migrationId), kUuid2};
  r.metadata.snapshotId = kCaptureId;
  r.metadata.sha256 = hex64('a');
  r.metadata.bytes = 10;
  r.metadata.challenge = hex64('c');
  r.proof = hex64('f');
  return r;
}

// Both ids are set, so the fixture is valid for export and confirm-copy; the status cases must
// clear them.
ManagerMigration migration(std::string action) {
  ManagerMigration m;
  m.action = std::move(action);
  m.migrationId = kUuid;
  m.legacyRequestId = kUuid2;
  return m;
}

// Within a Case, edit mutates the fixture for that case, and want is the expected error text.
TEST(ManagerMigrationValidate, Table) {
  struct Case {
    std::string name;
    std::string action;
    std::function<void(ManagerMigration&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"status", "status", [](auto& m) { m.migrationId.clear(), m.legacyRequestId.clear(); }, ""},
      {"status with migration id", "status", [](auto& m) { m.legacyRequestId.clear(); }, kMigStatus},
      {"status with receipt", "status",
       [](auto& m) {
         // Comma expressions apply several edits in one statement.
         m.migrationId.clear(), m.legacyRequestId.clear(), m.recoveryCopy = recoveryReceipt(kUuid);
       },
       kMigStatus},
      {"export", "export", [](auto&) {}, ""},
      {"export, legacy id not a UUID", "export", [](auto& m) { m.legacyRequestId = "legacy"; }, kMigScope},
      {"export with receipt", "export", [](auto& m) { m.recoveryCopy = recoveryReceipt(kUuid); }, kMigExport},
      {"confirm-copy", "confirm-copy", [](auto& m) { m.recoveryCopy = recoveryReceipt(kUuid); }, ""},
      {"confirm-copy without receipt", "confirm-copy", [](auto&) {}, kMigCopy},
      {"receipt of another migration", "confirm-copy",
       [](auto& m) { m.recoveryCopy = recoveryReceipt(kCaptureId); }, kMigCopy},
      {"receipt with bad proof", "confirm-copy",
       [](auto& m) { m.recoveryCopy = recoveryReceipt(kUuid), m.recoveryCopy->proof = "x"; }, kMigCopy},
      {"unknown action", "import", [](auto&) {}, kMigUnsupported},
      {"unknown action, bad scope", "import", [](auto& m) { m.migrationId.clear(); }, kMigScope},
  };
  // Each case starts from a new fixture, so no edit leaks into the next case; the case name labels
  // any failure.
  for (const Case& c : cases) {
    ManagerMigration m = migration(c.action);
    c.edit(m);
    EXPECT_EQ(errorText(m.Validate("plant", "line")), c.want) << c.name;
  }
  // A project id starting with '-' fails the scope, so the caller's ids are checked too, not only
  // the payload's.
  EXPECT_EQ(errorText(migration("export").Validate("-plant", "line")), kMigScope);
  // Scope keeps the caller's project and profile and then appends migrationId and legacyRequestId,
  // in that order.
  EXPECT_EQ(migration("export").Scope("plant", "line"),
            (recoverycopy::Scope{"plant", "line", kUuid, kUuid2}));
}

// Builds a receipt for captureId under plant/line, with reference, trusted key and hash members
// filled with values that pass the receipt check.
originalcopy::Receipt originalReceipt(std::string captureId) {
  originalcopy::Receipt r;
  r.metadata.formatVersion = 1;
  r.metadata.scope = {"plant", "line", std::move(captureId)};
  r.metadata.reference = {1, "plant", "line", kUuid, "legacy-4", "v7", 100, hex64('a')};
  r.metadata.trustedKeys = {{"studio", kEd25519}};
  r.metadata.challenge = hex64('c');
  r.proof = hex64('f');
  return r;
}

// Builds a proof whose challenge was issued for plant/line/captureId, with issue and expiry
// timestamps ten minutes apart; the case that sets expiresAt to "x" shows that malformed
// timestamps fail.
originalcopy::KeyProof keyProof(std::string captureId) {
  originalcopy::KeyProof p;
  p.challenge.formatVersion = 1;
  p.challenge.scope = {"plant", "line", std::move(captureId)};
  p.challenge.id = kUuid2;
  p.challenge.transferSha256 = hex64('d');
  p.challenge.nonce = hex64('e');
  p.challenge.issuedAt = "2026-12-14T10:00:00Z";
  p.challenge.expiresAt = "2026-12-14T10:10:00Z";
  p.proof = hex64('0');
  return p;
}

// Every case sets action and captureId to kCaptureId before its edit; the key-challenge case with
// a "URN:UUID:" prefix shows that validUUID accepts that form.
TEST(ManagerOriginalValidate, Table) {
  struct Case {
    std::string name;
    std::string action;
    std::function<void(ManagerOriginal&)> edit;
    std::string want;
  };
  // A valid selection; the cases derived from it change only one member, such as a release name of
  // "-r", which identifierPattern rejects.
  const OriginalCutoverSelection selection{kUuid, "build-7-0123456789abcdef"};
  const Case cases[] = {
      {"status", "status", [](auto&) {}, ""},
      {"capture", "capture", [](auto&) {}, ""},
      {"status, capture id not a UUID", "status", [](auto& o) { o.captureId = "capture"; }, kCapture},
      {"unknown action, capture id not a UUID", "wipe", [](auto& o) { o.captureId = ""; }, kCapture},
      {"prepare-cutover", "prepare-cutover", [&](auto& o) { o.cutover = selection; }, ""},
      {"prepare-cutover without selection", "prepare-cutover", [](auto&) {}, kPrepare},
      {"prepare-cutover with bad selection", "prepare-cutover",
       [&](auto& o) { o.cutover = selection, o.cutover->releaseName = "-r"; }, kPrepare},
      {"prepare-cutover with key request", "prepare-cutover",
       [&](auto& o) { o.cutover = selection, o.keyRequestId = kUuid; }, kPrepare},
      {"export with selection", "export", [&](auto& o) { o.cutover = selection; }, kUnexpectedCutover},
      {"key-challenge", "key-challenge", [](auto& o) { o.keyRequestId = "URN:UUID:" + kUuid; }, ""},
      {"key-challenge without id", "key-challenge", [](auto&) {}, kChallenge},
      {"key-challenge with proof", "key-challenge",
       [](auto& o) { o.keyRequestId = kUuid, o.keyProof = keyProof(kCaptureId); }, kChallenge},
      {"confirm-key", "confirm-key", [](auto& o) { o.keyProof = keyProof(kCaptureId); }, ""},
      {"confirm-key for another capture", "confirm-key", [](auto& o) { o.keyProof = keyProof(kUuid); },
       kConfirmKey},
      {"confirm-key, capture in other case", "confirm-key",
       [](auto& o) { o.keyProof = keyProof("7D444840-9DC0-11D1-B245-5FFDCE74FAD2"); }, kConfirmKey},
      {"confirm-key, malformed proof", "confirm-key",
       [](auto& o) { o.keyProof = keyProof(kCaptureId), o.keyProof->challenge.expiresAt = "x"; },
       kConfirmKey},
      {"confirm-key with key request", "confirm-key",
       [](auto& o) { o.keyProof = keyProof(kCaptureId), o.keyRequestId = kUuid; }, kConfirmKey},
      {"export with key request", "export", [](auto& o) { o.keyRequestId = kUuid; }, kUnexpectedKey},
      {"confirm-copy with proof", "confirm-copy", [](auto& o) { o.keyProof = keyProof(kCaptureId); },
       kUnexpectedKey},
      {"confirm-copy", "confirm-copy", [](auto& o) { o.originalCopy = originalReceipt(kCaptureId); }, ""},
      {"confirm-copy without receipt", "confirm-copy", [](auto&) {}, kConfirmCopy},
      {"confirm-copy for another capture", "confirm-copy",
       [](auto& o) { o.originalCopy = originalReceipt(kUuid); }, kConfirmCopy},
      // The receipt's own sentence is not passed on.
      {"confirm-copy with a malformed trusted key", "confirm-copy",
       [](auto& o) {
         // Replaces the valid key list with one whose key text is not a PEM key.
         o.originalCopy = originalReceipt(kCaptureId), o.originalCopy->metadata.trustedKeys = {{"k", "x"}};
       },
       kConfirmCopy},
      {"export with receipt", "export", [](auto& o) { o.originalCopy = originalReceipt(kCaptureId); },
       kUnexpectedCopy},
      {"verify", "verify", [](auto&) {}, ""},
      {"unknown action", "restore", [](auto&) {}, kOrigUnsupported},
  };
  // A new ManagerOriginal is built for each case, so the optional members start empty.
  for (const Case& c : cases) {
    ManagerOriginal o;
    o.action = c.action;
    o.captureId = kCaptureId;
    c.edit(o);
    EXPECT_EQ(errorText(o.Validate("plant", "line")), c.want) << c.name;
  }
}

// A one-letter release name is enough to pass; a leading '-' or a legacy id that is not a UUID
// fails.
TEST(OriginalCutoverSelectionValidate, Table) {
  EXPECT_EQ(errorText(OriginalCutoverSelection{kUuid, "r"}.Validate()), "");
  EXPECT_EQ(errorText(OriginalCutoverSelection{kUuid, "-r"}.Validate()), kSelection);
  EXPECT_EQ(errorText(OriginalCutoverSelection{"u", "r"}.Validate()), kSelection);
}

// The goldens show how omitEmpty behaves: captureId has no omitEmpty and so appears even when
// empty, while empty ids and absent optionals are left out.
TEST(MigrationJson, Goldens) {
  testing::roundTrip<ManagerMigration>(R"({"action":"status"})");
  testing::roundTrip<ManagerOriginal>(R"({"action":"status","captureId":""})");
  testing::roundTrip<ManagerOriginal>(
      R"({"action":"prepare-cutover","captureId":"c","cutover":{"legacyRequestId":"l","releaseName":"r"}})");
  ManagerMigration confirm = migration("confirm-copy");
  confirm.recoveryCopy = recoveryReceipt(kUuid);
  testing::roundTrip<ManagerMigration>(json::encode(confirm));
  ManagerOriginal key;
  key.action = "confirm-key";
  key.captureId = kCaptureId;
  key.keyProof = keyProof(kCaptureId);
  key.originalCopy = originalReceipt(kCaptureId);
  // The decoded value must equal key, so no member is lost. Key holds both a proof and a receipt,
  // a pair Validate would refuse for confirm-key, which shows the round trip does not apply the
  // action rules.
  EXPECT_EQ(testing::roundTrip<ManagerOriginal>(json::encode(key)), key);
}

}  // namespace
}  // namespace zorv::managerwire
