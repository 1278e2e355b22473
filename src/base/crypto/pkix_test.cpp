/*
 * Checks parsePkixPublicKey against keys made at test time by an independent Python
 * implementation, and rsaWithin against crafted RSA keys. The oracle script runs once per process,
 * and each named hex value it prints becomes a fixture. Tests compare the parser's type, size, raw
 * and DER fields with those fixtures. They check that each malformed or unsupported encoding fails
 * with its exact error text, and they pass parsed raw keys to the verifiers so that parsing and
 * verifying agree on the same bytes.
 */
#include "base/crypto/pkix.hpp"

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/crypto/pem.hpp"
#include "base/crypto/python_oracle_test_util.hpp"
#include "base/crypto/signature.hpp"
#include "tests/support/child_wait.hpp"
#include "tests/support/crafted_rsa_keys.hpp"
#include "tests/support/huge_rsa_key.hpp"

namespace zorv::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The function-local static runs the Python script on the first call only, and every later call
// from any test shares the same map; an empty map means the script could not run.
const std::map<std::string, Bytes>& oracle() {
  static const auto fixtures = testing::runPythonOracle(R"(
from cryptography.hazmat.primitives import hashes, serialization as s
from cryptography.hazmat.primitives.asymmetric import ed25519, ed448, x25519, rsa, ec, padding
def out(name, b): print(name, b.hex())
def spki(name, pub):
    out(name + ".der", pub.public_bytes(s.Encoding.DER, s.PublicFormat.SubjectPublicKeyInfo))
    out(name + ".pem", pub.public_bytes(s.Encoding.PEM, s.PublicFormat.SubjectPublicKeyInfo))
k = ed25519.Ed25519PrivateKey.generate()
spki("ed25519", k.public_key())
out("ed25519.raw", k.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw))
out("ed25519.sig", k.sign(b"message"))
k = rsa.generate_private_key(public_exponent=65537, key_size=2048)
spki("rsa", k.public_key())
out("rsa.raw", k.public_key().public_bytes(s.Encoding.DER, s.PublicFormat.PKCS1))
out("rsa.sig", k.sign(b"payload", padding.PKCS1v15(), hashes.SHA256()))
for name, curve in (("p256", ec.SECP256R1()), ("p384", ec.SECP384R1()), ("p521", ec.SECP521R1()), ("k256", ec.SECP256K1())):
    k = ec.generate_private_key(curve)
    spki(name, k.public_key())
    out(name + ".raw", k.public_key().public_bytes(s.Encoding.X962, s.PublicFormat.UncompressedPoint))
spki("ed448", ed448.Ed448PrivateKey.generate().public_key())
spki("x25519", x25519.X25519PrivateKey.generate().public_key())
)");
  return fixtures;
}

// An unknown name returns a reference to a static empty vector, so a missing fixture shows up as a
// mismatched value in an assertion rather than as an exception.
const Bytes& fixture(const std::string& name) {
  static const Bytes kMissing;
  auto it = oracle().find(name);
  return it == oracle().end() ? kMissing : it->second;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class PkixTest : public ::testing::Test {
 protected:
  // Fails every fixture-based test at once when the oracle produced nothing; the message names
  // what must be installed.
  void SetUp() override { ASSERT_FALSE(oracle().empty()) << "/usr/bin/python3 with python3-cryptography"; }
};

TEST_F(PkixTest, ParsesEachKeyTypeFromItsPem) {
  struct Case {
    std::string name;
    KeyType type;
    int bits;
  };
  // Each expected size follows PublicKey::bits: 256 for Ed25519, the modulus length for RSA, and
  // the curve size for each ECDSA curve, including 521 for P-521.
  for (const Case& c : {Case{"ed25519", KeyType::Ed25519, 256}, Case{"rsa", KeyType::RSA, 2048},
                        Case{"p256", KeyType::ECDSAP256, 256}, Case{"p384", KeyType::ECDSAP384, 384},
                        Case{"p521", KeyType::ECDSAP521, 521}}) {
    const Bytes& pem = fixture(c.name + ".pem");
    // The PEM must decode to one PUBLIC KEY block, with nothing left over and the same bytes the
    // oracle printed as DER, so the parser below sees exactly the oracle's DER.
    auto decoded = pemDecode(std::string_view(reinterpret_cast<const char*>(pem.data()), pem.size()));
    ASSERT_TRUE(decoded.block.has_value()) << c.name;
    EXPECT_EQ(decoded.block->type, "PUBLIC KEY");
    EXPECT_EQ(decoded.rest, "");
    EXPECT_EQ(decoded.block->bytes, fixture(c.name + ".der")) << c.name;

    auto key = parsePkixPublicKey(decoded.block->bytes);
    ASSERT_TRUE(key.has_value()) << c.name << ": " << key.error().text();
    EXPECT_EQ(key->type, c.type) << c.name;
    EXPECT_EQ(key->bits, c.bits) << c.name;
    // raw must equal the oracle's encoding of the bare key: raw bytes for Ed25519, PKCS #1 DER for
    // RSA, and the uncompressed point for the curves.
    EXPECT_EQ(key->raw, fixture(c.name + ".raw")) << c.name;
    EXPECT_EQ(key->der, fixture(c.name + ".der")) << c.name;
  }
}

TEST_F(PkixTest, RefusesAnythingButOneWellFormedKey) {
  const Bytes& ed = fixture("ed25519.raw");
  // The hand-built prefix plus the raw key must reproduce the oracle's DER byte for byte, so the
  // altered Ed25519 cases below start from an encoding known to be valid.
  const Bytes edSpki = cat({{0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00}, ed});
  ASSERT_EQ(edSpki, fixture("ed25519.der"));
  const Bytes& rsaDer = fixture("rsa.der");

  const std::string trailing = "x509: trailing data after ASN.1 of public-key";
  const std::string malformed = "x509: malformed public key";
  struct Case {
    std::string what;
    Bytes der;
    std::string want;
  };
  // A complete key followed by anything gets the trailing-data error. Anything else that is not
  // one supported key gets the malformed error, including well-formed keys of kinds the parser
  // does not accept.
  const Case cases[] = {
      {"a zero byte after the key", cat({edSpki, {0x00}}), trailing},
      {"a second key after the first", cat({edSpki, edSpki}), trailing},
      {"empty", {}, malformed},
      {"cut short", Bytes(rsaDer.begin(), rsaDer.end() - 1), malformed},
      {"not a sequence", {0x04, 0x00}, malformed},
      {"long-form length where a short one fits",
       cat({{0x30, 0x81, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00}, ed}), malformed},
      {"Ed25519 with NULL parameters",
       cat({{0x30, 0x2c, 0x30, 0x07, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x05, 0x00, 0x03, 0x21, 0x00}, ed}),
       malformed},
      {"Ed25519 key of 31 bytes",
       cat({{0x30, 0x29, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x20, 0x00},
            Bytes(ed.begin(), ed.end() - 1)}),
       malformed},
      // The AlgorithmIdentifier without its NULL: 30 0d -> 30 0b, outer length less 2.
      {"RSA without NULL parameters",
       cat({{0x30, 0x82, 0x01, 0x20, 0x30, 0x0b},
            Bytes(rsaDer.begin() + 6, rsaDer.begin() + 17),
            Bytes(rsaDer.begin() + 19, rsaDer.end())}),
       malformed},
      {"secp256k1", fixture("k256.der"), malformed},
      {"Ed448", fixture("ed448.der"), malformed},
      {"X25519", fixture("x25519.der"), malformed},
  };
  // The RSA case above splices the fixture at fixed offsets and drops bytes 17 and 18; these
  // assertions pin the fixture to the length and byte that splice assumes.
  ASSERT_EQ(rsaDer.size(), 294u);
  ASSERT_EQ(rsaDer[17], 0x05);
  for (const Case& c : cases) {
    auto key = parsePkixPublicKey(c.der);
    // Both the failure and its exact text are checked, so a case refused for the wrong reason is
    // caught.
    ASSERT_FALSE(key.has_value()) << c.what;
    EXPECT_EQ(key.error().text(), c.want) << c.what;
  }
}

// The bounds every RSA reader applies before any costlier work: size first,
// then an odd exponent from 3 to 2^32+1.
TEST(RSABoundsTest, SizeAndExponent) {
  using zorv::testing::HugeRSAKey;
  // kOPCUA allows 2048 to 8192 bits and kRelease allows 2048 to kMaxRSABits; each end is tested on
  // both sides, e.g. 8192 is within kOPCUA and 8193 is not.
  constexpr RSABounds kOPCUA{.minBits = 2048, .maxBits = 8192};
  constexpr RSABounds kRelease{.minBits = 2048, .maxBits = kMaxRSABits};
  struct Case {
    std::string what;
    int bits;
    HugeRSAKey::Bytes exponent;
    RSABounds bounds;
    bool within;
  };
  const auto e = HugeRSAKey::bigEndian;
  // The exponent cases keep 2048 bits so that only the exponent decides. 3 and 2^32+1 are the
  // inclusive ends, 1 is below, 65536 is even, 2^32+3 is above, and the nine-byte and 256-byte
  // exponents are far above.
  const Case cases[] = {
      {"2048 bits", 2048, e(65537), kOPCUA, true},
      {"8192 bits", 8192, e(65537), kOPCUA, true},
      {"2047 bits", 2047, e(65537), kOPCUA, false},
      {"8193 bits", 8193, e(65537), kOPCUA, false},
      {"16384 bits for a release", 16384, e(65537), kRelease, true},
      {"16385 bits for a release", 16385, e(65537), kRelease, false},
      {"exponent 3", 2048, e(3), kOPCUA, true},
      {"exponent 2^32+1", 2048, e((std::uint64_t{1} << 32) + 1), kOPCUA, true},
      {"exponent 1", 2048, e(1), kOPCUA, false},
      {"even exponent", 2048, e(65536), kOPCUA, false},
      {"exponent 2^32+3", 2048, e((std::uint64_t{1} << 32) + 3), kOPCUA, false},
      {"exponent 2^64+1", 2048, {1, 0, 0, 0, 0, 0, 0, 0, 1}, kRelease, false},
      {"an exponent as long as the modulus", 2048, HugeRSAKey::Bytes(256, 0xff), kRelease, false},
  };
  for (const Case& c : cases) {
    // Every key must parse and report its exact size even when it is out of bounds, so rsaWithin
    // alone decides the outcome.
    auto key = parsePkixPublicKey(HugeRSAKey(c.bits, c.exponent).spki());
    ASSERT_TRUE(key) << c.what << ": " << key.error().text();
    EXPECT_EQ(key->bits, c.bits) << c.what;
    EXPECT_EQ(rsaWithin(*key, c.bounds), c.within) << c.what;
  }
  auto ed = parsePkixPublicKey(fixture("ed25519.der"));
  ASSERT_TRUE(ed);
  EXPECT_FALSE(rsaWithin(*ed, kRelease)) << "not RSA";
}

// A negative exponent or modulus, which OpenSSL reads as a positive number,
// and an even modulus are outside any bounds; the genuine key they are made
// of is within.
TEST(RSABoundsTest, SignAndParity) {
  constexpr RSABounds kRelease{.minBits = 2048, .maxBits = kMaxRSABits};
  // The genuine key must itself be within bounds, so each crafted variant's refusal can be pinned
  // on the one change made to it.
  const zorv::testing::CraftedRSAKey genuine = zorv::testing::genuineRSAKey(2048);
  auto own = parsePkixPublicKey(genuine.spki());
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_TRUE(rsaWithin(*own, kRelease));
  for (const auto& c : zorv::testing::craftedRSAPublicKeys(genuine)) {
    auto key = parsePkixPublicKey(c.key.spki());
    ASSERT_TRUE(key) << c.what << ": " << key.error().text();
    EXPECT_FALSE(rsaWithin(*key, kRelease)) << c.what;
  }
}

// A 262,144-bit key is decoded and refused at once.
TEST(RSABoundsTest, AHugeKeyIsRefusedAtOnce) {
  // 262144 bits is 16 times kMaxRSABits; the expected text shows that the key parses to its full
  // size and is still refused.
  const zorv::testing::HugeRSAKey huge(262144);
  const std::string got = zorv::testing::quickTextInChild(
      [&]() -> std::string {
        auto key = parsePkixPublicKey(huge.spki());
        if (!key) return key.error().text();
        return fmt::format("{} bits, within {}", key->bits,
                           rsaWithin(*key, {.minBits = 2048, .maxBits = kMaxRSABits}));
      },
      std::chrono::seconds(1), std::chrono::seconds(10));
  EXPECT_EQ(got, "262144 bits, within false");
}

TEST_F(PkixTest, ParsedKeysVerifyOracleSignatures) {
  // The raw Ed25519 key must verify the oracle's signature of "message" and refuse the same
  // signature over a message differing in one letter.
  auto ed = parsePkixPublicKey(fixture("ed25519.der")).value();
  EXPECT_TRUE(ed25519Verify(ed.raw, encoding::bytesOf("message"), fixture("ed25519.sig")));
  EXPECT_FALSE(ed25519Verify(ed.raw, encoding::bytesOf("messagE"), fixture("ed25519.sig")));

  auto rsaKey = parsePkixPublicKey(fixture("rsa.der")).value();
  Sha256Digest digest = sha256("payload");
  const Bytes& sig = fixture("rsa.sig");
  // The raw field of an RSA key is PKCS #1 DER, the form the verifier takes, so a parsed key goes
  // straight through.
  EXPECT_TRUE(rsaVerifyPkcs1v15Sha256(rsaKey.raw, digest, sig));

  Bytes badSig = sig;
  badSig[100] ^= 1;
  Sha256Digest otherDigest = sha256("payloaD");
  // Prefixing a zero byte keeps the numeric value but gives 257 bytes, which is refused because
  // the verifier requires exactly the 256-byte modulus length.
  Bytes longSig = cat({{0x00}, sig});
  struct Case {
    std::string what;
    std::span<const std::uint8_t> key, digest, sig;
  };
  for (const Case& c : {
           // Each case changes one input; the key with an extra zero byte fails because the
           // verifier requires the whole key buffer to be consumed.
           Case{"altered signature", rsaKey.raw, digest, badSig},
           Case{"other digest", rsaKey.raw, otherDigest, sig},
           Case{"signature with a leading zero", rsaKey.raw, digest, longSig},
           Case{"signature cut short", rsaKey.raw, digest, std::span(sig).first(sig.size() - 1)},
           Case{"digest not 32 bytes", rsaKey.raw, std::span(digest).first(31), sig},
           Case{"Ed25519 key", ed.raw, digest, sig},
           Case{"RSA key with a byte more", cat({rsaKey.raw, {0}}), digest, sig},
       }) {
    EXPECT_FALSE(rsaVerifyPkcs1v15Sha256(c.key, c.digest, c.sig)) << c.what;
  }
}

}  // namespace
}  // namespace zorv::crypto
