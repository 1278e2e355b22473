/*
 * Tests the recovery-key flow against a fixture transfer: how a challenge is bound to the exact
 * metadata, the half-open time window, and the order in which ProveRecoveryKey and
 * VerifyRecoveryKey check their inputs. Cases that change two inputs at once show which check runs
 * first by the message that wins. Every verify case also checks that the error text never contains
 * the secret.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/originalcopy/key.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/instant.hpp"
#include "tests/support/original_copy_fixture.hpp"

namespace zorv::originalcopy {
namespace {

using testing::challengeFor;
using testing::transfer;
using zorv::testing::at;

const std::string kDiffers = "recovery-key challenge differs from exact saved original copy";
const std::string kExpired =
    "recovery-key challenge expired or device clock requires review; request a new challenge";
const std::string kSecret = "private valid backup recovery secret required";
const std::string kMismatch = "saved recovery key does not match this original installation";
const std::string kExpiry = "bounded recovery-key expiry required";
const std::string kProofForm = "recovery-key possession proof required";

const std::string kPassphrase = "correct horse battery staple, 2026 edition";

TEST(KeyChallengeForTransfer, ValidateAndValidAt) {
  const Metadata m = transfer();
  // challengeFor(m) carries m's scope and digest, so it is bound to m as given.
  EXPECT_EQ(errorText(challengeFor(m).Validate(m)), "");
  struct Case {
    std::string name;
    std::function<void(Metadata&, KeyChallenge&)> edit;
  };
  // Every refusal reads kDiffers, whatever part differs. A one-character challenge makes the
  // metadata invalid, so it has no digest; a line break added to a key text changes the digest.
  const Case refused[] = {
      {"metadata that has no digest", [](auto& md, auto&) { md.challenge = 'x'; }},
      {"challenge of bad form", [](auto&, auto& c) { c.nonce = 'n'; }},
      {"challenge 600 s and 1 ns", [](auto&, auto& c) { c.expiresAt = "2026-12-14T10:10:00.000000001Z"; }},
      {"other scope, same digest", [](auto&, auto& c) { c.scope.profileId = "line2"; }},
      {"other transfer", [](auto&, auto& c) { c.transferSha256 = std::string(64, 'd'); }},
      {"another member of the metadata", [](auto& md, auto&) { md.trustedKeys["studio"] += "\n"; }},
  };
  for (const Case& c : refused) {
    Metadata md = m;
    // The challenge is built from the unedited m, so a metadata edit leaves it pointing at the old
    // digest.
    KeyChallenge k = challengeFor(m);
    c.edit(md, k);
    EXPECT_EQ(errorText(k.Validate(md)), kDiffers) << c.name;
  }

  // 12:00:00+02:00 is 10:00Z, giving a window from 10:00Z up to, but not including, 10:10Z.
  const KeyChallenge k = challengeFor(m, "2026-12-14T12:00:00+02:00", "2026-12-14T10:10:00Z");
  EXPECT_EQ(errorText(k.ValidAt(at("2026-12-14T10:00:00Z"))), "") << "exactly at issue";
  EXPECT_EQ(errorText(k.ValidAt(at("2026-12-14T10:09:59.999999999Z"))), "");
  EXPECT_EQ(errorText(k.ValidAt(at("2026-12-14T09:59:59.999999999Z"))), kExpired);
  EXPECT_EQ(errorText(k.ValidAt(at("2026-12-14T10:10:00Z"))), kExpired) << "exactly at expiry";
  // A zero clock is refused outright.
  EXPECT_EQ(errorText(k.ValidAt(time::Instant{})), kExpired) << "zero time";
  KeyChallenge bad = k;
  // Eleven minutes breaks times(), so even a clock inside the span is refused.
  bad.expiresAt = "2026-12-14T10:11:00Z";
  EXPECT_EQ(errorText(bad.ValidAt(at("2026-12-14T10:05:00Z"))), kExpired) << "times out of bounds";
}

TEST(ProveRecoveryKey, StepOrder) {
  const Metadata m = transfer();
  const time::Instant now = at("2026-12-14T10:05:00Z");
  struct Case {
    std::string name;
    std::function<void(KeyChallenge&, std::string&, time::Instant&)> edit;
    std::string want;
  };
  // Secret bounds are 32 and 4096 bytes inclusive, each tested on both sides, and a CR, LF or NUL
  // anywhere fails. An expired challenge with a bad secret reports expiry, since the clock is
  // checked before the secret.
  const Case cases[] = {
      {"valid", [](auto&, auto&, auto&) {}, ""},
      {"challenge of another transfer",
       [](auto& c, auto&, auto&) { c.transferSha256 = std::string(64, 'd'); }, kDiffers},
      // A challenge of bad length is no challenge of this transfer: the
      // transfer check comes first.
      {"600 s and 1 ns", [](auto& c, auto&, auto&) { c.expiresAt = "2026-12-14T10:10:00.000000001Z"; },
       kDiffers},
      {"before issue", [](auto&, auto&, auto& t) { t = at("2026-12-14T09:59:59Z"); }, kExpired},
      {"at expiry", [](auto&, auto&, auto& t) { t = at("2026-12-14T10:10:00Z"); }, kExpired},
      {"expired, bad secret too", [](auto&, auto& s, auto& t) { t = at("2026-12-14T11:00:00Z"), s = 'x'; },
       kExpired},
      {"31-byte secret", [](auto&, auto& s, auto&) { s = std::string(31, 's'); }, kSecret},
      {"32-byte secret", [](auto&, auto& s, auto&) { s = std::string(32, 's'); }, ""},
      {"4096-byte secret", [](auto&, auto& s, auto&) { s = std::string(4096, 's'); }, ""},
      {"4097-byte secret", [](auto&, auto& s, auto&) { s = std::string(4097, 's'); }, kSecret},
      {"secret ending in LF", [](auto&, auto& s, auto&) { s += "\n"; }, kSecret},
      {"secret with CR", [](auto&, auto& s, auto&) { s[3] = '\r'; }, kSecret},
      {"secret with NUL", [](auto&, auto& s, auto&) { s[3] = '\0'; }, kSecret},
  };
  for (const Case& c : cases) {
    KeyChallenge k = challengeFor(m);
    std::string secret = kPassphrase;
    time::Instant t = now;
    c.edit(k, secret, t);
    auto proof = ProveRecoveryKey(secret, t, m, k);
    EXPECT_EQ(errorText(proof), c.want) << c.name;
    // A proof that succeeds carries the challenge unchanged and passes both its own checks and the
    // stored checks against m.
    if (proof) {
      EXPECT_EQ(proof->challenge, k) << c.name;
      EXPECT_EQ(errorText(proof->Validate()), "") << c.name;
      ASSERT_EQ(errorText(proof->ValidateStored(m)), "") << c.name;
    }
  }
  // The proof depends on the secret and on every member of the challenge.
  const KeyChallenge k = challengeFor(m);
  const std::string p = ProveRecoveryKey(kPassphrase, now, m, k)->proof;
  EXPECT_NE(ProveRecoveryKey(kPassphrase + "!", now, m, k)->proof, p);
  KeyChallenge other = k;
  // Only the nonce's last character changes, yet the proof differs, so the whole challenge is MAC
  // input.
  other.nonce[63] = 'f';
  EXPECT_NE(ProveRecoveryKey(kPassphrase, now, m, other)->proof, p);
  // The clock only gates the call: a proof made at issue equals one made five minutes later.
  EXPECT_EQ(ProveRecoveryKey(kPassphrase, at("2026-12-14T10:00:00Z"), m, k)->proof, p) << "time is no input";
}

TEST(VerifyRecoveryKey, StepOrder) {
  const Metadata m = transfer();
  const time::Instant now = at("2026-12-14T10:05:00Z");
  // Made once; each case edits a copy.
  const KeyProof good = *ProveRecoveryKey(kPassphrase, now, m, challengeFor(m));
  struct Case {
    std::string name;
    std::function<void(KeyProof&, std::string&, time::Instant&)> edit;
    std::string want;
  };
  // Toggles one digit between 0 and 1, so the proof stays valid hex and only the MAC comparison
  // can catch it.
  auto flipDigit = [](KeyProof& p) { p.proof[10] = p.proof[10] == '0' ? '1' : '0'; };
  // Together the cases give the order: proof form, challenge form, binding to m, clock, secret,
  // then comparison. A flipped digit with the clock at expiry reports expiry, so the comparison
  // comes last; another nonce keeps the binding, since the digest is unchanged, but changes the
  // MAC.
  const Case cases[] = {
      {"valid", [](auto&, auto&, auto&) {}, ""},
      {"proof not hex", [](auto& p, auto&, auto&) { p.proof[0] = 'G'; }, kProofForm},
      // The stored form is checked before the transfer.
      {"600 s and 1 ns",
       [](auto& p, auto&, auto&) { p.challenge.expiresAt = "2026-12-14T10:10:00.000000001Z"; }, kExpiry},
      {"challenge of another transfer",
       [](auto& p, auto&, auto&) { p.challenge.transferSha256 = std::string(64, 'd'); }, kDiffers},
      {"digit changed, clock outside the window",
       [&](auto& p, auto&, auto& t) { flipDigit(p), t = at("2026-12-14T10:10:00Z"); }, kExpired},
      {"bad secret", [](auto&, auto& s, auto&) { s = std::string(31, 's'); }, kSecret},
      {"one hex digit changed", [&](auto& p, auto&, auto&) { flipDigit(p); }, kMismatch},
      {"another passphrase", [](auto&, auto& s, auto&) { s = std::string(40, 'q'); }, kMismatch},
      {"another nonce", [](auto& p, auto&, auto&) { p.challenge.nonce[0] = 'f'; }, kMismatch},
  };
  for (const Case& c : cases) {
    KeyProof p = good;
    std::string secret = kPassphrase;
    time::Instant t = now;
    c.edit(p, secret, t);
    const std::string text = errorText(VerifyRecoveryKey(secret, t, m, p));
    EXPECT_EQ(text, c.want) << c.name;
    // No message may echo the secret, not even the refusal of a malformed one.
    EXPECT_EQ(text.find(secret), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace zorv::originalcopy
