/*
 * Table tests for ManagerSigningTrust validation and its JSON form. The add helper builds an add
 * request whose key id and fingerprint come from the key text itself, so the unedited request
 * passes. Each case then changes one thing and compares errorText of Validate's result with one
 * exact sentence, where empty means success; status builds a bare status request. The PEM table
 * probes which framing around one public-key block is accepted, the validation table probes the
 * action, confirmation, size, revision and identity rules, and the goldens must decode strictly
 * and re-encode to the same bytes.
 */
#include "core/managerwire/signing_trust.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "core/managerwire/wire_test_support.hpp"

namespace zorv::managerwire {
namespace {

using namespace std::string_literals;
using testing::hex64;

// Expected failure sentences, compared verbatim with the text of Validate's Status, so a reworded
// message in the validator breaks these tables.
const std::string kStatusData = "unexpected signing-trust status data";
const std::string kExplicit = "explicit reviewed signing-key addition required";
const std::string kCanonical = "canonical public signing key required";
const std::string kMismatch = "signing-key fingerprint/identity mismatch";

// kEd25519 ends without a line break so cases can append their own ending, while kP256 already
// ends with one and is accepted as it stands.
const std::string kEd25519 =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAagafq5AJoV0sNyXnUPw7KO4xWnQ+k4Ms24RDC2I9Hgo=\n"
    "-----END PUBLIC KEY-----";
const std::string kP256 =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEngQXbuhU/t3hQxOxWFgoj+nsujp8\n"
    "T7AxUy1XvYTid9TvBafmExoLbJUvUC5o7pqHXbm6Kxyvwc9PASYpX3NVsw==\n"
    "-----END PUBLIC KEY-----\n";
// The Ed25519 key's DER with one byte appended.
const std::string kTrailingDer =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAagafq5AJoV0sNyXnUPw7KO4xWnQ+k4Ms24RDC2I9HgoA\n"
    "-----END PUBLIC KEY-----\n";

// Hex of the SHA-256 of exactly the bytes given, with no trimming, so adding or dropping a final
// line break gives a different fingerprint.
std::string fingerprintOf(std::string_view text) { return encoding::hexEncode(crypto::sha256(text)); }

// Builds an add request that passes: the key id is the first 24 characters of the fingerprint of
// the whole key text, the expected revision is 64 'e' characters and confirmed is set, so each
// case can break exactly one rule.
ManagerSigningTrust add(std::string key) {
  std::string fp = fingerprintOf(key);
  return {.action = "add",
          .keyId = fp.substr(0, 24),
          .publicKey = std::move(key),
          .fingerprint = fp,
          .expectedRevision = hex64('e'),
          .confirmed = true};
}

// A status request with every other member left at its default, which is the only status shape the
// validation table accepts.
ManagerSigningTrust status() {
  ManagerSigningTrust t;
  t.action = "status";
  return t;
}

// Each text goes through add, so id and fingerprint always match it and only framing or key
// parsing decides the result. One PUBLIC KEY block with at most one trailing line ending (LF, CR
// LF, lone CR, or blanks and a tab before the break) passes, and so does text before the block. A
// second line feed, any text after the end line, a second block, another block type or no block
// gives kCanonical.
TEST(SigningTrustPem, Table) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // The last two rows have a correctly framed block whose content is not a valid key, and they
  // expect the x509 parser's own sentence in place of kCanonical.
  const Case cases[] = {
      {"no line break", kEd25519, ""},
      {"one line feed", kEd25519 + "\n", ""},
      {"CR LF", kEd25519 + "\r\n", ""},
      {"blanks, tab and CR before the line feed", kEd25519 + " \t\r \n", ""},
      {"lone CR", kEd25519 + "\r", ""},
      {"text before the block", "reviewed key:\n" + kEd25519 + "\n", ""},
      {"another algorithm", kP256, ""},
      {"two line feeds", kEd25519 + "\n\n", kCanonical},
      {"second block", kEd25519 + "\n" + kP256, kCanonical},
      {"text after the end line", kEd25519 + "\nx", kCanonical},
      {"text on the end line", kEd25519 + "x\n", kCanonical},
      {"no-break space after the end line", kEd25519 + "\u00a0", kCanonical},
      {"other block type",
       "-----BEGIN RSA PUBLIC KEY-----\nMCowBQYDK2VwAyEAagafq5AJoV0sNyXnUPw7KO4xWnQ+k4Ms24RDC2I9Hgo=\n"
       "-----END RSA PUBLIC KEY-----\n",
       kCanonical},
      {"no block", "MCowBQYDK2VwAyEAagafq5AJoV0sNyXnUPw7KO4xWnQ+k4Ms24RDC2I9Hgo=", kCanonical},
      // The parser's own sentence, unchanged.
      {"bytes after the DER", kTrailingDer, "x509: trailing data after ASN.1 of public-key"},
      {"not a key", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       "x509: malformed public key"},
  };
  // The case name is streamed into the failure output so a failing row can be told apart.
  for (const Case& c : cases) {
    EXPECT_EQ(errorText(add(c.text).Validate()), c.want) << c.name;
  }
}

// Every case starts from add(kEd25519 + "\n") and applies one edit; edits that assign status()
// replace the whole request, to check that a status carries no key id, revision or confirmation.
// Size: "key of 32 KiB" builds (32767 - N) '#' + 1 line feed + N key bytes = 32768 bytes and
// passes, while "key over 32 KiB" gives 32769 bytes and fails.
TEST(SigningTrustValidate, Table) {
  struct Case {
    std::string name;
    std::function<void(ManagerSigningTrust&)> edit;
    std::string want;
  };
  // "key over 32 KiB" keeps the fingerprint of the original text, so its fingerprint no longer
  // matches either, yet kExplicit is the expected sentence and not kMismatch. "upper-case
  // revision" refuses 64 'E' while 64 'e' passes.
  const Case cases[] = {
      {"add", [](auto&) {}, ""},
      {"status", [](auto& t) { t = status(); }, ""},
      {"status confirmed", [](auto& t) { t = status(), t.confirmed = true; }, kStatusData},
      {"status with key id", [](auto& t) { t = status(), t.keyId = "k"s; }, kStatusData},
      {"status with revision", [](auto& t) { t = status(), t.expectedRevision = hex64('e'); }, kStatusData},
      {"other action", [](auto& t) { t.action = "remove"; }, kExplicit},
      {"not confirmed", [](auto& t) { t.confirmed = false; }, kExplicit},
      {"empty key", [](auto& t) { t.publicKey.clear(); }, kExplicit},
      {"key over 32 KiB",
       [](auto& t) { t.publicKey = std::string(32768 - kEd25519.size(), '#') + "\n" + kEd25519; }, kExplicit},
      {"key of 32 KiB", [](auto& t) { t = add(std::string(32767 - kEd25519.size(), '#') + "\n" + kEd25519); },
       ""},
      {"revision upper case", [](auto& t) { t.expectedRevision = hex64('E'); }, kExplicit},
      // Computed over the text without its final line break.
      {"fingerprint of another text",
       [](auto& t) {
         // The key text keeps its line break, and only the fingerprint and key id are swapped to
         // those of the text without it. Id and fingerprint still agree with each other, so the
         // mismatch is against the key alone.
         t = add(kEd25519 + "\n");
         t.fingerprint = fingerprintOf(kEd25519);
         t.keyId = t.fingerprint.substr(0, 24);
       },
       kMismatch},
      {"upper-case key id",
       [](auto& t) {
         // Upper-casing the key id while the fingerprint is left as built means the id no longer
         // equals its first 24 characters, which is reported as a mismatch and not tolerated as a
         // case difference.
         for (char& c : t.keyId) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       kMismatch},
      {"key id of 25 digits", [](auto& t) { t.keyId = t.fingerprint.substr(0, 25); }, kMismatch},
      {"upper-case fingerprint", [](auto& t) { t.fingerprint[0] = 'X'; }, kMismatch},
  };
  for (const Case& c : cases) {
    // A fresh valid request per case, so no edit carries over into the next row.
    ManagerSigningTrust t = add(kEd25519 + "\n");
    c.edit(t);
    EXPECT_EQ(errorText(t.Validate()), c.want) << c.name;
  }
}

// A golden passes only if strict decoding succeeds and encoding gives the same bytes, which fixes
// member names and order. The status golden also shows that default members are left out when
// written. Placeholders such as "k" and "f" round-trip, so decoding does not apply Validate's
// rules.
TEST(SigningTrustJson, Goldens) {
  testing::roundTrip<ManagerSigningTrust>(R"({"action":"status"})");
  testing::roundTrip<ManagerSigningTrust>(
      R"({"action":"add","keyId":"k","publicKey":"-----BEGIN PUBLIC KEY-----\nA\n-----END PUBLIC KEY-----\n",)"
      R"("fingerprint":"f","expectedRevision":"r","confirmed":true})");
  testing::roundTrip<SigningTrustStatus>(
      R"({"feature":"project-signing-trust-v1","revision":"r","keys":[{"keyId":"a","fingerprint":"b"}]})");
}

}  // namespace
}  // namespace zorv::managerwire
