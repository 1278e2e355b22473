/*
 * Table tests that pin the exact error sentence each Validate returns, plus a golden JSON round
 * trip of a Receipt.
 */
#include "core/recoverycopy/copy.hpp"
#include "tests/support/error_text.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace zorv::recoverycopy {
namespace {

using namespace std::string_literals;

const std::string kScopeError = "exact recovery copy project/profile/migration scope required";
const std::string kMetadata = "bounded scoped encrypted recovery copy metadata required";
const std::string kProof = "saved recovery copy possession proof required";

const std::string kMigration = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kLegacy = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

Scope scope() { return {"plant", "line", kMigration, kLegacy}; }

TEST(RecoveryCopyScope, Table) {
  EXPECT_EQ(errorText(scope().Validate()), "");
  // isUuidText also accepts a UUID in braces and one without hyphens.
  EXPECT_EQ(
      errorText(
          Scope{"plant", "line", "{" + kMigration + "}", "6ba7b8109dad11d180b400c04fd430c8"}.Validate()),
      "");
  // identifierPattern rejects a leading dot or hyphen.
  EXPECT_EQ(errorText(Scope{".plant", "line", kMigration, kLegacy}.Validate()), kScopeError);
  EXPECT_EQ(errorText(Scope{"-plant", "line", kMigration, kLegacy}.Validate()), kScopeError);
  EXPECT_EQ(errorText(Scope{"plant", "line", kMigration, ""}.Validate()), kScopeError);
  EXPECT_EQ(errorText(Scope{"plant", "line", "m", kLegacy}.Validate()), kScopeError);
}

Metadata metadata() {
  Metadata m;
  m.formatVersion = 1;
  m.scope = scope();
  m.snapshotId = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
  m.sha256 = std::string(64, 'a');
  m.bytes = 4096;
  m.challenge = std::string(64, 'c');
  return m;
}

TEST(RecoveryCopyMetadata, Table) {
  struct Case {
    std::string name;
    std::function<void(Metadata&)> edit;
    std::string want;
  };
  // Each case edits one field of a valid metadata() and expects success or the one metadata
  // sentence. An upper-case migration id fails because the Scope comparison is exact, whatever
  // isUuidText says of it.
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"2 GiB", [](auto& m) { m.bytes = 2147483648; }, ""},
      {"2 GiB and one byte", [](auto& m) { m.bytes = 2147483649; }, kMetadata},
      {"0 bytes", [](auto& m) { m.bytes = 0; }, kMetadata},
      {"migration id in upper case",
       [](auto& m) { m.scope.migrationId = "0F8FAD5B-D9CB-469F-A165-70867728950E"; }, kMetadata},
      {"other legacy request", [](auto& m) { m.scope.legacyRequestId = kMigration; }, kMetadata},
      {"format 2", [](auto& m) { m.formatVersion = 2; }, kMetadata},
      {"snapshot id", [](auto& m) { m.snapshotId = "s"s; }, kMetadata},
      {"upper-case sha256", [](auto& m) { m.sha256 = std::string(64, 'A'); }, kMetadata},
      {"short challenge", [](auto& m) { m.challenge.pop_back(); }, kMetadata},
  };
  for (const Case& c : cases) {
    Metadata m = metadata();
    c.edit(m);
    EXPECT_EQ(errorText(m.Validate(scope())), c.want) << c.name;
  }
  // An invalid expected scope fails with the metadata sentence.
  Scope bad = scope();
  // The expected scope is invalid but equal to the metadata's, so only expected.Validate() can
  // fail.
  bad.projectId = ".plant";
  Metadata m = metadata();
  m.scope = bad;
  EXPECT_EQ(errorText(m.Validate(bad)), kMetadata);
}

TEST(RecoveryCopyReceipt, Table) {
  Receipt r{metadata(), std::string(64, 'f')};
  EXPECT_EQ(errorText(r.Validate(scope())), "");
  // The proof must match sha256Pattern, so 63 characters fail, and so does an upper-case last
  // character.
  r.proof = std::string(63, 'f');
  EXPECT_EQ(errorText(r.Validate(scope())), kProof);
  r.proof = std::string(63, 'f') + "F";
  EXPECT_EQ(errorText(r.Validate(scope())), kProof);
  // The metadata failure is reported ahead of the proof, which at this point is still invalid.
  r.metadata.bytes = 0;
  EXPECT_EQ(errorText(r.Validate(scope())), kMetadata);
}

TEST(RecoveryCopyJson, Golden) {
  // embed writes the scope's fields flat inside metadata; bytes holds 2^31, above the 32-bit int
  // range.
  const std::string golden =
      R"({"metadata":{"formatVersion":1,"projectId":"p","profileId":"q","migrationId":"m","legacyRequestId":"l",)"
      R"("snapshotId":"s","sha256":"h","bytes":2147483648,"challenge":"c"},"proof":"f"})";
  Receipt r;
  // decodeStrict accepts values such as "m" and "h" that Validate would reject, so decoding alone
  // does not apply those rules.
  ASSERT_TRUE(json::decodeStrict(golden, r));
  EXPECT_EQ(r.metadata.scope.legacyRequestId, "l");
  // Re-encoding must reproduce the input byte for byte, field order included.
  EXPECT_EQ(json::encode(r), golden);
}

}  // namespace
}  // namespace zorv::recoverycopy
