/*
 * Pins down the validation and JSON form of the transfer documents. Each table case starts from a
 * known-good scope, metadata or receipt, applies one edit and compares the rendered error text,
 * where an empty string means success. The fixtures scope() and metadata() must stay valid on
 * their own, since every success case relies on them unchanged. The last test decodes and
 * re-encodes a golden receipt, fixing the member order and the inline scope that digests are
 * computed over.
 */
#include "core/originalcopy/copy.hpp"
#include "tests/support/error_text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

namespace zorv::originalcopy {
namespace {

// The validators' messages are compared in full, so a change of wording fails every case that
// expects it.
const std::string kScopeError = "exact original-copy project/profile/capture scope required";
const std::string kBounded = "bounded original-copy reference and challenge required";
const std::string kKeysBounded = "bounded original public signing keys required";
const std::string kEd25519Only = "original copy accepts only public Ed25519 SPKI keys";
const std::string kProof = "saved original-copy possession proof required";

// Lower-case UUID text; below, a capture id that differs from it only in letter case is refused as
// another scope.
const std::string kCapture = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The one trusted key the cases accept; the key-text cases pad, reshape or repeat it to probe the
// text rules.
const std::string kEd25519 =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAagafq5AJoV0sNyXnUPw7KO4xWnQ+k4Ms24RDC2I9Hgo=\n"
    "-----END PUBLIC KEY-----\n";
// A well-formed public key that the key check must still refuse, like kRsa below, because only
// Ed25519 keys pass.
const std::string kP256 =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEngQXbuhU/t3hQxOxWFgoj+nsujp8\n"
    "T7AxUy1XvYTid9TvBafmExoLbJUvUC5o7pqHXbm6Kxyvwc9PASYpX3NVsw==\n"
    "-----END PUBLIC KEY-----\n";
const std::string kRsa =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAy8LaIxOpEhBPlVlt5K0L\n"
    "5uZAVDVYrQK3ib5Ey/cisLZmz5vmnRlf8tpQMUJ9zZSSzjJ6HboaD78GGQTxGl4a\n"
    "0yr0bxR6873MJLgFAHgqc7L3p1V74eBWuuI/O38IiROpNdD6MnipGD3smxaKklEK\n"
    "MsTXoLUW6m17mzcmkaIXTpKAJg0yWIk2vvmIWminFZJEeK5D3TF+N/8iWZaORF6d\n"
    "WLyjpb28KP6LriELd5GnvKMyVbEN2wtkwiXksPrOJq1mL+XvlxySH/u7lAo+fxlb\n"
    "qqQWP4UAH1Tb6o4cmOnWZcQCttufwR9xJhL35+6V9WkHP79LL+iaxjo2bJ/Hkd2B\n"
    "bQIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

Scope scope() { return {"plant", "line", kCapture}; }

// Valid for scope(): the reference repeats the scope's project and profile and names 1024 bytes,
// and both hex values are 64 lower-case digits.
Metadata metadata() {
  Metadata m;
  m.formatVersion = 1;
  m.scope = scope();
  m.reference = {1,
                 "plant",
                 "line",
                 "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                 "legacy-4.2",
                 "v7",
                 1024,
                 std::string(64, 'a')};
  m.trustedKeys = {{"studio", kEd25519}};
  m.challenge = std::string(64, 'c');
  return m;
}

TEST(OriginalCopyScope, Table) {
  EXPECT_EQ(errorText(scope().Validate()), "");
  // A URN spelling of the UUID passes as capture id, while 'capture-1' is not UUID text.
  EXPECT_EQ(errorText(Scope{"plant", "line", "URN:UUID:" + kCapture}.Validate()), "");
  // The identifier rule needs an alphanumeric first character, so a leading dot fails.
  EXPECT_EQ(errorText(Scope{".plant", "line", kCapture}.Validate()), kScopeError);
  EXPECT_EQ(errorText(Scope{"plant", "", kCapture}.Validate()), kScopeError);
  EXPECT_EQ(errorText(Scope{"plant", "line", "capture-1"}.Validate()), kScopeError);
}

TEST(OriginalCopyMetadata, Table) {
  struct Case {
    std::string name;
    std::function<void(Metadata&)> edit;
    std::string want;
  };
  // Thirty-two keys is the most accepted; keys33 adds one to step past the bound.
  std::map<std::string, std::string> keys32;
  for (int i = 0; i < 32; ++i) keys32[fmt::format("k{}", i)] = kEd25519;
  std::map<std::string, std::string> keys33 = keys32;
  keys33["k32"] = kEd25519;
  // Bounds are tested from both sides: 35433480192 is 33 × 2^30, the largest size accepted, and
  // one byte more fails. The reference must also repeat the scope's project, and a protocol text
  // of 33 bytes or holding a line feed fails.
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"33 GiB", [](auto& m) { m.reference.bytes = 35433480192; }, ""},
      {"32 keys", [&](auto& m) { m.trustedKeys = keys32; }, ""},
      {"other capture", [](auto& m) { m.scope.captureId = "6ba7b810-9dad-11d1-80b4-00c04fd430c8"; },
       kBounded},
      {"capture in upper case", [](auto& m) { m.scope.captureId = "0F8FAD5B-D9CB-469F-A165-70867728950E"; },
       kBounded},
      {"format 2", [](auto& m) { m.formatVersion = 2; }, kBounded},
      {"reference format 0", [](auto& m) { m.reference.formatVersion = 0; }, kBounded},
      {"reference of another project", [](auto& m) { m.reference.projectId = "other"; }, kBounded},
      {"reference id", [](auto& m) { m.reference.id = "x"; }, kBounded},
      {"build id", [](auto& m) { m.reference.buildId = "-b"; }, kBounded},
      {"empty protocol", [](auto& m) { m.reference.protocolVersion.clear(); }, kBounded},
      {"33-byte protocol", [](auto& m) { m.reference.protocolVersion = std::string(33, 'v'); }, kBounded},
      {"protocol with LF", [](auto& m) { m.reference.protocolVersion = "v\n"; }, kBounded},
      {"0 bytes", [](auto& m) { m.reference.bytes = 0; }, kBounded},
      {"over 33 GiB", [](auto& m) { m.reference.bytes = 35433480193; }, kBounded},
      {"upper-case sha256", [](auto& m) { m.reference.sha256 = std::string(64, 'A'); }, kBounded},
      {"upper-case challenge", [](auto& m) { m.challenge = std::string(64, 'C'); }, kBounded},
      {"no keys", [](auto& m) { m.trustedKeys.clear(); }, kBounded},
      {"33 keys", [&](auto& m) { m.trustedKeys = keys33; }, kBounded},
      {"bad key id",
       [](auto& m) {
         // A key id must itself be an identifier; breaking it gives the key-specific message, not
         // kBounded.
         m.trustedKeys = {{".k", kEd25519}};
       },
       kKeysBounded},
      {"4097-byte key text",
       [](auto& m) {
         // Spaces pad the text to 4097 bytes; with the 4096 case below, this shows the bound
         // counts the whole text, trailing white space included.
         m.trustedKeys = {{"k", kEd25519 + std::string(4097 - kEd25519.size(), ' ')}};
       },
       kKeysBounded},
      {"4096-byte key text",
       [](auto& m) {
         m.trustedKeys = {{"k", kEd25519 + std::string(4096 - kEd25519.size(), ' ')}};
       },
       ""},
  };
  for (const Case& c : cases) {
    // A fresh fixture per case keeps one edit from leaking into the next.
    Metadata m = metadata();
    c.edit(m);
    EXPECT_EQ(errorText(m.Validate(scope())), c.want) << c.name;
  }
  // The given scope itself must be valid.
  Metadata m = metadata();
  // Scope and reference change together, so the metadata matches the scope it is checked against;
  // the leading hyphen still fails because the expected scope is checked itself.
  m.scope.projectId = "-plant";
  m.reference.projectId = "-plant";
  EXPECT_EQ(errorText(m.Validate(m.scope)), kBounded);
}

TEST(OriginalCopyTrustedKeyPem, Table) {
  struct Case {
    std::string name;
    std::string text;
    bool valid;
  };
  const std::string body = kEd25519.substr(0, kEd25519.size() - 1);
  // Unicode white space around the block and CR LF line ends are accepted, a zero-width space is
  // not; only a single PUBLIC KEY block passes, with no headers, no text around it and no DER byte
  // past the key.
  const Case cases[] = {
      {"as written", kEd25519, true},
      {"no final line break", body, true},
      {"Unicode white space around", "\u3000\u00a0\n" + body + "\n\u2029 \u0085", true},
      {"CR LF lines",
       "-----BEGIN PUBLIC KEY-----\r\nMCowBQYDK2VwAyEAagafq5AJoV0sNyXnUPw7KO4xWnQ+k4Ms24RDC2I9Hgo=\r\n"
       "-----END PUBLIC KEY-----\r\n",
       true},
      {"zero-width space before", "\u200b" + kEd25519, false},
      {"text before the block", "key:\n" + kEd25519, false},
      {"text after the block", kEd25519 + "x", false},
      {"second block", kEd25519 + kEd25519, false},
      {"header line",
       "-----BEGIN PUBLIC KEY-----\nComment: x\n\n"
       "MCowBQYDK2VwAyEAagafq5AJoV0sNyXnUPw7KO4xWnQ+k4Ms24RDC2I9Hgo=\n-----END PUBLIC KEY-----\n",
       false},
      {"other block type",
       "-----BEGIN ED25519 PUBLIC KEY-----\n"
       "MCowBQYDK2VwAyEAagafq5AJoV0sNyXnUPw7KO4xWnQ+k4Ms24RDC2I9Hgo=\n"
       "-----END ED25519 PUBLIC KEY-----\n",
       false},
      {"malformed first block, good second",
       "-----BEGIN PUBLIC KEY-----\n!!\n-----END PUBLIC KEY-----\n" + kEd25519, false},
      {"ECDSA key", kP256, false},
      {"RSA key", kRsa, false},
      {"trailing DER byte",
       "-----BEGIN PUBLIC KEY-----\n"
       "MCowBQYDK2VwAyEAagafq5AJoV0sNyXnUPw7KO4xWnQ+k4Ms24RDC2I9HgoA\n-----END PUBLIC KEY-----\n",
       false},
  };
  for (const Case& c : cases) {
    Metadata m = metadata();
    // Each text is the only key, under the valid id k, so any error comes from the text alone.
    m.trustedKeys = {{"k", c.text}};
    EXPECT_EQ(errorText(m.Validate(scope())), c.valid ? "" : kEd25519Only) << c.name;
  }
}

TEST(OriginalCopyReceipt, Table) {
  // A proof, like the digests, must be 64 lower-case hex: 63 characters or upper case fails.
  Receipt r{metadata(), std::string(64, 'f')};
  EXPECT_EQ(errorText(r.Validate(scope())), "");
  r.proof = std::string(63, 'f');
  EXPECT_EQ(errorText(r.Validate(scope())), kProof);
  r.proof = std::string(64, 'F');
  EXPECT_EQ(errorText(r.Validate(scope())), kProof);
  // The metadata's error comes first and unchanged.
  r.metadata.trustedKeys = {{"k", kRsa}};
  // The proof is still upper case here, so this shows the check order, not just the key error.
  EXPECT_EQ(errorText(r.Validate(scope())), kEd25519Only);
}

// Decoding succeeds with values that would fail Validate, so strict decoding checks shape and
// types, not content.
TEST(OriginalCopyJson, ScopeInlineAndGolden) {
  const std::string golden =
      R"({"metadata":{"formatVersion":1,"projectId":"p","profileId":"q","captureId":"c","reference":)"
      R"({"formatVersion":1,"projectId":"p","profileId":"q","id":"i","buildId":"b","protocolVersion":"v",)"
      R"("bytes":35433480192,"sha256":"s"},"trustedKeys":{"a":"-----BEGIN PUBLIC KEY-----\nA\n","b":""},)"
      R"("challenge":"c"},"proof":"f"})";
  Receipt r;
  ASSERT_TRUE(json::decodeStrict(golden, r));
  EXPECT_EQ(r.metadata.scope, (Scope{"p", "q", "c"}));
  EXPECT_EQ(r.metadata.reference.bytes, 35433480192);
  // Re-encoding must return the very bytes: scope members inline after formatVersion, keys as an
  // object and the 33 GiB size as a plain integer.
  EXPECT_EQ(json::encode(r), golden);
}

}  // namespace
}  // namespace zorv::originalcopy
