/*
 * Checks a recovery-key challenge's form and times alone, with no metadata or clock, and fixes
 * through a golden round trip the JSON that the proof MAC runs over.
 */
#include "core/originalcopy/key.hpp"
#include "tests/support/error_text.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace zorv::originalcopy {
namespace {

using namespace std::string_literals;

const std::string kStrict = "strict scoped recovery-key challenge required";
const std::string kIssue = "valid recovery-key issue time required";
const std::string kExpiry = "bounded recovery-key expiry required";
const std::string kProof = "recovery-key possession proof required";

// Valid: issue and expiry exactly ten minutes apart, both in UTC.
KeyChallenge challenge() {
  KeyChallenge c;
  c.formatVersion = 1;
  c.scope = {"plant", "line", "0f8fad5b-d9cb-469f-a165-70867728950e"};
  c.id = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  c.transferSha256 = std::string(64, 'd');
  c.nonce = std::string(64, 'e');
  c.issuedAt = "2026-12-14T10:00:00Z";
  c.expiresAt = "2026-12-14T10:10:00Z";
  return c;
}

TEST(KeyChallengeValidate, Table) {
  struct Case {
    std::string name;
    std::function<void(KeyChallenge&)> edit;
    std::string want;
  };
  // The span is checked on instants, to the nanosecond: one nanosecond either way fails, and
  // 10:10:00+02:00 is 08:10Z, before issue. 0001-01-01T00:00:00Z is the zero instant, and
  // 01:00:00+01:00 names it too, so both are refused with the expiry message.
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"fractions",
       [](auto& c) {
         // Equal fractions on both sides still give exactly ten minutes.
         c.issuedAt = "2026-12-14T10:00:00.123456789Z", c.expiresAt = "2026-12-14T10:10:00.123456789Z";
       },
       ""},
      {"two offsets, ten minutes apart", [](auto& c) { c.expiresAt = "2026-12-14T12:10:00+02:00"; }, ""},
      {"one nanosecond more", [](auto& c) { c.expiresAt = "2026-12-14T10:10:00.000000001Z"; }, kExpiry},
      {"one nanosecond less", [](auto& c) { c.issuedAt = "2026-12-14T10:00:00.000000001Z"; }, kExpiry},
      {"same offset text, other instant", [](auto& c) { c.expiresAt = "2026-12-14T10:10:00+02:00"; },
       kExpiry},
      {"issue time without T", [](auto& c) { c.issuedAt = "2026-12-14 10:00:00Z"; }, kIssue},
      {"empty issue time", [](auto& c) { c.issuedAt.clear(); }, kIssue},
      {"bad expiry", [](auto& c) { c.expiresAt = "soon"; }, kExpiry},
      {"zero issue time",
       [](auto& c) { c.issuedAt = "0001-01-01T00:00:00Z", c.expiresAt = "0001-01-01T00:10:00Z"; }, kExpiry},
      {"zero issue time with offset",
       [](auto& c) { c.issuedAt = "0001-01-01T01:00:00+01:00", c.expiresAt = "0001-01-01T00:10:00Z"; },
       kExpiry},
      {"format 2", [](auto& c) { c.formatVersion = 2; }, kStrict},
      {"bad scope", [](auto& c) { c.scope.captureId = "c"s; }, kStrict},
      {"bad id", [](auto& c) { c.id.clear(); }, kStrict},
      {"upper-case transfer digest", [](auto& c) { c.transferSha256 = std::string(64, 'D'); }, kStrict},
      {"short nonce", [](auto& c) { c.nonce.pop_back(); }, kStrict},
      {"form before times", [](auto& c) { c.nonce.clear(), c.issuedAt.clear(); }, kStrict},
  };
  for (const Case& c : cases) {
    KeyChallenge k = challenge();
    c.edit(k);
    // Form is checked before times, so the case with both a short nonce and no issue time reports
    // kStrict.
    EXPECT_EQ(errorText(k.validate()), c.want) << c.name;
  }
}

TEST(KeyChallengeTimes, ReturnsBothInstants) {
  auto t = challenge().times();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->second - t->first, std::chrono::minutes(10));
  // The instants format back as UTC text.
  EXPECT_EQ(time::formatRfc3339(t->first), "2026-12-14T10:00:00Z");
}

TEST(KeyProofValidate, Table) {
  // Proof form is 64 lower-case hex, so the empty and upper-case proofs fail.
  KeyProof p{challenge(), std::string(64, '0')};
  EXPECT_EQ(errorText(p.Validate()), "");
  p.proof = "";
  EXPECT_EQ(errorText(p.Validate()), kProof);
  p.proof = std::string(64, 'A');
  EXPECT_EQ(errorText(p.Validate()), kProof);
  // With the proof still upper case, a window one second too long reports expiry: the challenge is
  // checked before the proof.
  p.challenge.expiresAt = "2026-12-14T10:10:01Z";
  EXPECT_EQ(errorText(p.Validate()), kExpiry);
}

TEST(KeyProofJson, Golden) {
  const std::string golden =
      R"({"challenge":{"formatVersion":1,"projectId":"p","profileId":"q","captureId":"c","id":"i",)"
      R"("transferSha256":"t","nonce":"n","issuedAt":"2026-12-14T10:00:00Z","expiresAt":"2026-12-14T10:10:00Z"},)"
      R"("proof":"f"})";
  KeyProof p;
  // Placeholder values decode, so strict decoding checks only the shape; the re-encode must match
  // byte for byte.
  ASSERT_TRUE(json::decodeStrict(golden, p));
  EXPECT_EQ(p.challenge.scope.captureId, "c");
  EXPECT_EQ(json::encode(p), golden);
}

}  // namespace
}  // namespace zorv::originalcopy
