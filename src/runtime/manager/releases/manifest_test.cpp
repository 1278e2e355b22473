/*
 * Tests publicKey against many key texts, checking each one's exact error text or its acceptance.
 * Also tests that a RuntimeContract keeps an absent feature list apart from an empty one, both
 * when parsing and when comparing, while encoding leaves both out. The RSA, P-256 and certificate
 * inputs come from openssl commands run through the test fixture helpers.
 */
#include "runtime/manager/releases/manifest.hpp"

#include <gtest/gtest.h>

#include "base/crypto/pem.hpp"
#include "base/encoding/encoding.hpp"
#include "runtime/manager/json.hpp"
#include "tests/support/enrollment_fixture.hpp"

namespace zorv::manager {
namespace {

using testing::ed25519Pem;
using testing::publicKeyPem;
using testing::shellOutput;

constexpr const char* kSpki = "Ed25519 SPKI public key required";
constexpr const char* kNotEd25519 =
    "project package signing requires Ed25519, not application-update RSA keys";

// Wraps arbitrary DER in PUBLIC KEY armor so the DER parser's own errors can be reached past the
// PEM checks.
std::string pemOf(std::vector<std::uint8_t> der) {
  return "-----BEGIN PUBLIC KEY-----\n" + encoding::base64Encode(der) + "\n-----END PUBLIC KEY-----\n";
}

TEST(PublicKeyTest, Ed25519KeyBytes) {
  auto key = publicKey(ed25519Pem());
  ASSERT_TRUE(key) << key.error().text();
  std::vector<std::uint8_t> der = crypto::pemDecode(ed25519Pem()).block->bytes;
  // An Ed25519 SPKI is 44 bytes, and its last 32 are the raw key that publicKey must return.
  ASSERT_EQ(der.size(), 44U);
  EXPECT_TRUE(std::equal(key->begin(), key->end(), der.end() - 32));
}

TEST(PublicKeyTest, FirstBlockRules) {
  static const std::string rsa = publicKeyPem("-algorithm rsa -pkeyopt rsa_keygen_bits:2048");
  static const std::string p256 = publicKeyPem("-algorithm ec -pkeyopt ec_paramgen_curve:P-256");
  static const std::string rsaPublicKey = shellOutput(
      "openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:2048 2>/dev/null | openssl rsa "
      "-RSAPublicKey_out "
      "2>/dev/null");
  static const std::string certificate = shellOutput(
      "openssl req -x509 -newkey ed25519 -keyout /dev/null -nodes -subj /CN=device -days 1 2>/dev/null");
  // Confirms the shell commands produced the expected block types, so a failed command cannot pass
  // as a rejection.
  ASSERT_NE(rsaPublicKey.find("BEGIN RSA PUBLIC KEY"), std::string::npos);
  ASSERT_NE(certificate.find("BEGIN CERTIFICATE"), std::string::npos);
  std::vector<std::uint8_t> der = crypto::pemDecode(ed25519Pem()).block->bytes;
  // A valid SPKI with one extra zero byte, to trigger the trailing-data error.
  std::vector<std::uint8_t> trailing = der;
  trailing.push_back(0);

  struct Case {
    std::string name;
    std::string text;
    std::string want;  // "" = accepted
  };
  // NBSP and ideographic space count as white space after the block, but a zero-width space does
  // not. The certificate case fails on the first-block rule, not on the type of the key.
  const std::vector<Case> cases = {
      {"text before", "company key 2026\n" + ed25519Pem(), ""},
      {"Unicode white space after", ed25519Pem() + " \t\n\u00a0\u3000", ""},
      {"text after", ed25519Pem() + "x", kSpki},
      {"second block after", ed25519Pem() + ed25519Pem(), kSpki},
      {"zero width space after", ed25519Pem() + "\u200b", kSpki},
      {"empty", "", kSpki},
      {"RSA PUBLIC KEY block", rsaPublicKey, kSpki},
      {"certificate before the key", certificate + ed25519Pem(), kSpki},
      {"RSA", rsa, kNotEd25519},
      {"P-256", p256, kNotEd25519},
      {"not an SPKI", pemOf({0x30, 0x03, 0x02, 0x01, 0x01}), "x509: malformed public key"},
      {"bytes after the SPKI", pemOf(trailing), "x509: trailing data after ASN.1 of public-key"},
  };
  for (const auto& c : cases) {
    auto got = publicKey(c.text);
    // An accepted key yields "", so one comparison covers both outcomes.
    EXPECT_EQ(got ? "" : got.error().text(), c.want) << c.name;
  }
}

// A build report must agree with the manifest on whether the list is there
// at all, so reading keeps absent apart from empty, while the written bytes
// stay those of a list left out when empty.
TEST(RuntimeContractTest, RequiredFeaturesAbsentIsNotEmpty) {
  // Each case's member is placed between head and tail, giving a complete contract.
  const std::string head = R"({"managerProtocol":1,)";
  const std::string tail =
      R"("engine":"go","schemaVersion":1,"readableSchemas":[1],"storageProvider":"sqlite",)"
      R"("renderers":["web"],"defaultRenderer":"web","remoteWeb":false})";
  // written is what encoding gives back: null and [] both encode as a left-out member, and only a
  // non-empty list is written.
  struct Case {
    std::string member;
    std::optional<std::vector<std::string>> want;
    std::string written;
  } const cases[] = {
      {"", std::nullopt, ""},
      {R"("requiredManagerFeatures":null,)", std::nullopt, ""},
      {R"("requiredManagerFeatures":[],)", std::vector<std::string>{}, ""},
      {R"("requiredManagerFeatures":["runtime-initialization-v1"],)",
       std::vector<std::string>{"runtime-initialization-v1"},
       R"("requiredManagerFeatures":["runtime-initialization-v1"],)"},
  };
  for (const auto& c : cases) {
    RuntimeContract contract;
    ASSERT_TRUE(strictJSON(head + c.member + tail, contract)) << c.member;
    EXPECT_EQ(contract.requiredManagerFeatures, c.want) << c.member;
    EXPECT_EQ(json::encode(contract), head + c.written + tail) << c.member;
  }
  RuntimeContract absent;
  RuntimeContract empty;
  empty.requiredManagerFeatures.emplace();
  // Defaulted equality sees absent and empty as different, for a contract and for a manifest
  // holding it, while both still report no required features.
  EXPECT_NE(absent, empty);
  EXPECT_TRUE(empty.requiredFeatures().empty());
  Manifest withAbsent;
  withAbsent.runtime = absent;
  Manifest withEmpty;
  withEmpty.runtime = empty;
  EXPECT_NE(withAbsent, withEmpty);
  EXPECT_EQ(withEmpty.RuntimeFeatures(), std::vector<std::string>{});
}

}  // namespace
}  // namespace zorv::manager
