/*
 * Tests certificate parsing, RSA private key parsing against size and exponent bounds, key
 * matching, host coverage, self-signed detection and certificate creation. A suite-wide X509Maker
 * and one 2048-bit RSA key are made once in SetUpTestSuite and freed in TearDownTestSuite. Most
 * tests build several certificates on that one key, so their public keys compare equal. Probes
 * that might be slow on huge or crafted keys run through quickTextInChild and return their outcome
 * as text. The created certificate is also read by the openssl command-line tool, so its fields
 * are checked by something other than this library.
 */
#include "base/crypto/x509.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto/pem.hpp"
#include "tests/support/child_wait.hpp"
#include "tests/support/crafted_rsa_keys.hpp"
#include "tests/support/huge_rsa_key.hpp"
#include "tests/support/test_tree.hpp"
#include "tests/support/x509_identity.hpp"

namespace zorv::crypto {
namespace {

using zorv::testing::HugeRSAKey;
using zorv::testing::X509Maker;

// The bounds every parseRSAPrivateKey call uses unless a case gives its own.
constexpr RSABounds kOPCUA{.minBits = 2048, .maxBits = 8192};

// The maker returns DER inside std::string, so it is copied byte for byte into the span type the
// API takes.
std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The DER body of the first PEM block of a text.
std::vector<std::uint8_t> pemBody(const std::string& pem) {
  auto d = pemDecode(pem);
  // EXPECT rather than ASSERT because ASSERT cannot be used in a function returning a value. A
  // missing block yields an empty vector, which the later parse then refuses visibly.
  EXPECT_TRUE(d.block.has_value()) << pem;
  return d.block ? d.block->bytes : std::vector<std::uint8_t>{};
}

class X509Test : public ::testing::Test {
 protected:
  // Static, so the 2048-bit key is generated once for the whole suite rather than once per test.
  static void SetUpTestSuite() {
    maker_ = new X509Maker();
    rsaKey_ = new std::string(maker_->key(X509Maker::rsaKey(2048)));
  }
  static void TearDownTestSuite() {
    delete rsaKey_;
    delete maker_;
  }
  static X509Maker* maker_;
  static std::string* rsaKey_;
};
X509Maker* X509Test::maker_ = nullptr;
std::string* X509Test::rsaKey_ = nullptr;

TEST_F(X509Test, ChainWithNamesUsagesAndKeys) {
  // "DNS:host" sits between the two URIs so that the uris check below shows non-URI names are
  // skipped while the URI order is kept.
  std::string a =
      maker_->certificate(*rsaKey_, {.altNames = {"URI:urn:plant:a", "DNS:host", "URI:opc.tcp://h/x"},
                                     .extendedKeyUsage = "clientAuth,serverAuth,1.2.3.4"});
  std::string b = maker_->certificate(*rsaKey_, {});
  // An EC key, so the third certificate shows a non-RSA public key that still decodes and differs
  // from the RSA one.
  std::string c =
      maker_->certificate(maker_->key("-algorithm ec -pkeyopt ec_paramgen_curve:P-256"),
                          {.altNames = {"URI:urn:plant:c"}, .extendedKeyUsage = "anyExtendedKeyUsage"});
  auto chain = parseCertificates(bytes(a + b + c), 16);
  ASSERT_TRUE(chain) << chain.error().text();
  ASSERT_EQ(chain->size(), 3u);
  EXPECT_EQ((*chain)[0].der, bytes(a));
  EXPECT_EQ((*chain)[2].der, bytes(c));
  EXPECT_EQ((*chain)[0].uris, (std::vector<std::string>{"urn:plant:a", "opc.tcp://h/x"}));
  // Usages come back as dotted identifiers in the extension's order, known names included:
  // serverAuth appears as 1.3.6.1.5.5.7.3.1.
  EXPECT_EQ((*chain)[0].extendedKeyUsages,
            (std::vector<std::string>{std::string(kExtKeyUsageClientAuth), "1.3.6.1.5.5.7.3.1", "1.2.3.4"}));
  // b was made without options, so it has neither extension, and both vectors are empty rather
  // than an error.
  EXPECT_TRUE((*chain)[1].uris.empty());
  EXPECT_TRUE((*chain)[1].extendedKeyUsages.empty());
  EXPECT_EQ((*chain)[2].extendedKeyUsages, (std::vector<std::string>{std::string(kExtKeyUsageAny)}));

  // The certificate's key compares with its private key, and only with it.
  auto key = parseRSAPrivateKey(pemBody(X509Maker::pkcs8Pem(*rsaKey_)), PrivateKeyEncoding::PKCS8, kOPCUA);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ((*chain)[0].publicKey, key->publicKey);
  // a and b share *rsaKey_, so both match the key parsed from its PKCS #8 form.
  EXPECT_EQ((*chain)[1].publicKey, key->publicKey);
  EXPECT_NE((*chain)[2].publicKey, key->publicKey);
  EXPECT_FALSE((*chain)[2].publicKey.empty());
}

TEST_F(X509Test, MalformedChains) {
  std::string one = maker_->certificate(*rsaKey_, {});
  struct Case {
    std::string what;
    std::string der;
    std::size_t max;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"nothing", "", 16, "x509: malformed certificate"},
           {"cut", one.substr(0, one.size() - 1), 16, "x509: malformed certificate"},
           {"a byte behind", one + '\0', 16, "x509: malformed certificate"},
           {"not DER", "-----BEGIN CERTIFICATE-----", 16, "x509: malformed certificate"},
           {"one too many", one + one + one, 2, "x509: too many certificates"},
           {"as many as allowed", one + one, 2, ""},
       }) {
    auto chain = parseCertificates(bytes(c.der), c.max);
    if (c.error.empty()) {
      // gtest evaluates the streamed message only on failure, so error() is read only when chain
      // holds no value.
      EXPECT_TRUE(chain) << c.what << ": " << chain.error().text();
      continue;
    }
    ASSERT_FALSE(chain) << c.what;
    EXPECT_EQ(chain.error().text(), c.error) << c.what;
  }
}

TEST_F(X509Test, PrivateKeysByEncoding) {
  std::vector<std::uint8_t> pkcs8 = pemBody(X509Maker::pkcs8Pem(*rsaKey_));
  std::vector<std::uint8_t> pkcs1 = pemBody(X509Maker::pkcs1Pem(*rsaKey_));
  std::vector<std::uint8_t> ec =
      pemBody(X509Maker::pkcs8Pem(maker_->key("-algorithm ec -pkeyopt ec_paramgen_curve:P-256")));
  std::vector<std::uint8_t> pss =
      pemBody(X509Maker::pkcs8Pem(maker_->key("-algorithm rsa-pss -pkeyopt rsa_keygen_bits:2048")));
  std::vector<std::uint8_t> small = pemBody(X509Maker::pkcs1Pem(maker_->key(X509Maker::rsaKey(1024))));
  // The last byte ends the CRT coefficient: the structure still parses, the
  // key no longer holds together.
  std::vector<std::uint8_t> inconsistent = pkcs1;
  inconsistent.back() ^= 0x01;
  std::vector<std::uint8_t> trailing = pkcs1;
  trailing.push_back(0);

  const std::string outside = "RSA private key outside its size or exponent bounds";
  struct Case {
    std::string what;
    std::vector<std::uint8_t> der;
    PrivateKeyEncoding encoding;
    std::string error;
    // bits is compared only for cases expected to pass. bounds defaults to kOPCUA.
    int bits = 0;
    RSABounds bounds = kOPCUA;
  };
  using enum PrivateKeyEncoding;
  for (const Case& c : std::vector<Case>{
           {"PKCS #8 RSA", pkcs8, PKCS8, "", 2048},
           {"PKCS #1 RSA", pkcs1, PKCS1, "", 2048},
           {"PKCS #1 of 1024 bits", small, PKCS1, outside},
           {"PKCS #1 of 1024 bits where that is allowed", small, PKCS1, "", 1024, {1024, 8192}},
           {"PKCS #8 read as PKCS #1", pkcs8, PKCS1, "malformed private key"},
           {"PKCS #1 read as PKCS #8", pkcs1, PKCS8, "malformed private key"},
           {"a byte behind", trailing, PKCS1, "malformed private key"},
           {"EC", ec, PKCS8, "private key is not RSA"},
           {"RSA-PSS", pss, PKCS8, "private key is not RSA"},
           {"inconsistent", inconsistent, PKCS1, "RSA private key fails its consistency check"},
           // Built keys hold arbitrary private numbers (d = n, p·q ≠ n):
           // whatever their size, they never reach the consistency check.
           {"8192 bits", HugeRSAKey(8192).pkcs1(), PKCS1, outside},
           {"8193 bits", HugeRSAKey(8193).pkcs1(), PKCS1, outside},
           {"2047 bits as PKCS #8", HugeRSAKey(2047).pkcs8(), PKCS8, outside},
           {"exponent 3", HugeRSAKey(2048, 3).pkcs1(), PKCS1, outside},
           {"even exponent", HugeRSAKey(2048, 65536).pkcs1(), PKCS1, outside},
           {"exponent 2^32+3", HugeRSAKey(2048, (std::uint64_t{1} << 32) + 3).pkcs1(), PKCS1, outside},
       }) {
    auto key = parseRSAPrivateKey(c.der, c.encoding, c.bounds);
    if (c.error.empty()) {
      ASSERT_TRUE(key) << c.what << ": " << key.error().text();
      EXPECT_EQ(key->bits, c.bits) << c.what;
      continue;
    }
    ASSERT_FALSE(key) << c.what;
    EXPECT_EQ(key.error().text(), c.error) << c.what;
  }
}

// A 262,144-bit key, whose consistency check would take the better part of
// an hour, is refused in its decoded form at once, in either encoding; a
// certificate of it is read, compared and judged at once too.
TEST_F(X509Test, AHugeRSAKeyIsAnsweredAtOnce) {
  const HugeRSAKey huge(262144);
  const std::string certificate = huge.certificate("urn:plant:client");
  // Each probe returns a string, so the outcome of the child run can be compared directly with an
  // expected text.
  auto timed = [](const std::function<std::string()>& fn) {
    return zorv::testing::quickTextInChild(fn, std::chrono::seconds(1), std::chrono::seconds(10));
  };
  auto text = [](const auto& got) { return got ? std::string("accepted") : got.error().text(); };
  const std::string outside = "RSA private key outside its size or exponent bounds";
  EXPECT_EQ(timed([&] { return text(parseRSAPrivateKey(huge.pkcs1(), PrivateKeyEncoding::PKCS1, kOPCUA)); }),
            outside);
  EXPECT_EQ(timed([&] { return text(parseRSAPrivateKey(huge.pkcs8(), PrivateKeyEncoding::PKCS8, kOPCUA)); }),
            outside);
  // maxCount 1 fits the single certificate. Its publicKey must equal the huge key's
  // SubjectPublicKeyInfo, so the key was decoded, not dropped.
  EXPECT_EQ(timed([&] {
              auto chain = parseCertificates(bytes(certificate), 1);
              if (!chain) return chain.error().text();
              return std::string(chain->front().publicKey == huge.spki() ? "its key" : "another key");
            }),
            "its key");
  // matchPrivateKey has no RSA bounds, so the huge key matches its certificate and is accepted.
  EXPECT_EQ(timed([&] { return text(matchPrivateKey(bytes(certificate), huge.pkcs8())); }), "accepted");
  EXPECT_EQ(timed([&] {
              auto self = isSelfSigned(bytes(certificate));
              // fmt prints a bool as "true" or "false", which is the text compared below.
              return self ? fmt::format("{}", *self) : self.error().text();
            }),
            "false");
}

// Keys whose modulus and exponent are within bounds but whose other numbers
// are not what two primes make: each is refused in either encoding before
// the consistency check, whose cost grows with the primes, not the modulus.
// Genuine keys pass, also one whose longer prime has the most bits allowed.
TEST_F(X509Test, RSAKeysOfOtherNumbersAreRefusedAtOnce) {
  using zorv::testing::CraftedRSAKey;
  const CraftedRSAKey genuine = zorv::testing::genuineRSAKey(2048);
  const std::string outside = "RSA private key outside its size or exponent bounds";
  using enum PrivateKeyEncoding;
  // Each crafted key is tried in both encodings. Keys flagged negative are expected as malformed,
  // all others as outside the bounds.
  for (const auto& c : zorv::testing::craftedRSAPrivateKeys(genuine)) {
    for (PrivateKeyEncoding encoding : {PKCS1, PKCS8}) {
      const auto der = encoding == PKCS1 ? c.key.pkcs1() : c.key.pkcs8();
      const std::string got = zorv::testing::quickTextInChild(
          [&] {
            auto key = parseRSAPrivateKey(der, encoding, kOPCUA);
            return key ? fmt::format("accepted, {} bits", key->bits) : key.error().text();
          },
          std::chrono::seconds(1), std::chrono::seconds(30));
      // OpenSSL reads a negative INTEGER as a positive one: such a key is
      // told by its encoding, which is not that of the numbers read.
      EXPECT_EQ(got, c.negative ? "malformed private key" : outside)
          << c.what << (encoding == PKCS1 ? " as PKCS #1" : " as PKCS #8");
    }
  }

  struct Genuine {
    std::string what;
    CraftedRSAKey key;
    int bits;
    std::vector<PrivateKeyEncoding> encodings;
  };
  // Genuine keys must pass in each listed encoding, and the returned pkcs1 must equal the key's
  // own PKCS #1 bytes, even when read from PKCS #8.
  for (const Genuine& c : std::vector<Genuine>{
           {"2048 bits", genuine, 2048, {PKCS1, PKCS8}},
           {"primes of 1,026 and 1,023 bits",
            zorv::testing::rsaKeyOfPrimes(1026, 1023),
            2049,
            {PKCS1, PKCS8}},
           // Its consistency check takes seconds: one encoding.
           {"8192 bits", zorv::testing::genuineRSAKey8192(), 8192, {PKCS1}},
       }) {
    for (PrivateKeyEncoding encoding : c.encodings) {
      auto key = parseRSAPrivateKey(encoding == PKCS1 ? c.key.pkcs1() : c.key.pkcs8(), encoding, kOPCUA);
      ASSERT_TRUE(key) << c.what << ": " << key.error().text();
      EXPECT_EQ(key->bits, c.bits) << c.what;
      EXPECT_EQ(key->pkcs1, c.key.pkcs1()) << c.what;
    }
  }
}

TEST_F(X509Test, PrivateKeysOfAnyAlgorithmMatchTheirCertificateOnly) {
  const std::string ecKey = maker_->key("-algorithm ec -pkeyopt ec_paramgen_curve:P-256");
  const std::string rsa = maker_->certificate(*rsaKey_, {});
  const std::string ec = maker_->certificate(ecKey, {});
  std::vector<std::uint8_t> rsaPkcs8 = pemBody(X509Maker::pkcs8Pem(*rsaKey_));
  std::vector<std::uint8_t> ecPkcs8 = pemBody(X509Maker::pkcs8Pem(ecKey));
  std::vector<std::uint8_t> trailing = ecPkcs8;
  trailing.push_back(0);
  struct Case {
    std::string what;
    std::string certificate;
    std::vector<std::uint8_t> key;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"RSA as PKCS #8", rsa, rsaPkcs8, ""},
           {"RSA as PKCS #1", rsa, pemBody(X509Maker::pkcs1Pem(*rsaKey_)), ""},
           {"P-256", ec, ecPkcs8, ""},
           {"another key", rsa, ecPkcs8, "private key does not match certificate"},
           {"another P-256 key", ec,
            pemBody(X509Maker::pkcs8Pem(maker_->key("-algorithm ec -pkeyopt ec_paramgen_curve:P-256"))),
            "private key does not match certificate"},
           {"a byte behind the key", ec, trailing, "malformed private key"},
           {"no key", ec, {}, "malformed private key"},
           {"no certificate", "", ecPkcs8, "x509: malformed certificate"},
       }) {
    Status st = matchPrivateKey(bytes(c.certificate), c.key);
    // Success is mapped to the empty error text so that a single comparison covers every case.
    EXPECT_EQ(st ? "" : st.error().text(), c.error) << c.what;
  }
}

TEST_F(X509Test, HostsAreCoveredByTheirAlternativeNamesOnly) {
  // The common name "other.local" is not among the alternative names, and the other.local case
  // below shows it is never matched.
  const std::string named = maker_->certificate(
      *rsaKey_, {.altNames = {"DNS:plant.local", "DNS:*.zone.local", "IP:10.0.0.5", "IP:::1"},
                 .subject = "/CN=other.local"});
  const std::string commonNameOnly = maker_->certificate(*rsaKey_, {.subject = "/CN=plant.local"});
  struct Case {
    const std::string* certificate;
    std::string host;
    bool covered;
  };
  for (const Case& c : std::vector<Case>{
           {&named, "plant.local", true},
           {&named, "PLANT.local", true},
           {&named, "a.zone.local", true},
           {&named, "a.b.zone.local", false},
           {&named, "10.0.0.5", true},
           {&named, "10.0.0.6", false},
           {&named, "::1", true},
           {&named, "0:0:0:0:0:0:0:1", true},
           {&named, "other.local", false},
           {&named, "10.0.0.5.nip.io", false},
           {&commonNameOnly, "plant.local", false},
       }) {
    auto got = coversHost(bytes(*c.certificate), c.host);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.covered) << c.host;
  }
  // Bytes that do not parse are an error, not an uncovered host.
  EXPECT_EQ(coversHost(bytes("x"), "plant.local").error().text(), "x509: malformed certificate");
}

TEST_F(X509Test, SelfSignedMeansOwnNameAndOwnSignature) {
  const std::string caKey = maker_->key(X509Maker::rsaKey(2048));
  const std::string ca = maker_->caCertificate(caKey);
  struct Case {
    std::string what;
    std::string der;
    bool self;
  };
  for (const Case& c : std::vector<Case>{
           {"SHA-256", maker_->certificate(*rsaKey_, {}), true},
           {"SHA-1", maker_->certificate(*rsaKey_, {.digest = "sha1"}), true},
           {"signed by a CA", maker_->certificate(*rsaKey_, {.issuerKey = caKey, .issuerCertificate = ca}),
            false},
           {"CA name, own key",
            maker_->certificate(*rsaKey_,
                                {.subject = "/CN=Test CA", .issuerKey = caKey, .issuerCertificate = ca}),
            false},
       }) {
    auto got = isSelfSigned(bytes(c.der));
    ASSERT_TRUE(got) << c.what << ": " << got.error().text();
    EXPECT_EQ(*got, c.self) << c.what;
  }
}

// The openssl tool reads what we made, so the fields are not only what our
// own parser believes.
TEST_F(X509Test, ASelfSignedServerCertificateAsTheToolReadsIt) {
  // Sixteen 0xff bytes are a positive 128-bit serial; the tool prints all sixteen ff pairs.
  ServerCertificateRequest request{.serial = std::vector<std::uint8_t>(16, 0xff),
                                   .organization = "Zorv Technology",
                                   .commonName = "Zorv Runtime",
                                   .notBefore = 1835430900,  // 2028-02-29T09:55:00Z
                                   .notAfter = 1867053600,   // 2029-03-01T10:00:00Z
                                   .dnsNames = {"plant.local"},
                                   .ipAddresses = {"10.0.0.5", "::1"}};
  auto made = createSelfSignedServerCertificate(request);
  ASSERT_TRUE(made) << made.error().text();
  // The library's own readers check first: the key matches, the certificate is self-signed, "::1"
  // is covered, and server authentication is the only usage.
  EXPECT_TRUE(matchPrivateKey(made->der, made->privateKey));
  EXPECT_TRUE(isSelfSigned(made->der).value());
  EXPECT_TRUE(coversHost(made->der, "::1").value());
  auto parsed = parseCertificates(made->der, 1);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ((*parsed)[0].extendedKeyUsages, std::vector<std::string>{std::string(kExtKeyUsageServerAuth)});

  fs::testing::TestTree t;
  // The tool reads from a file, so the DER goes into a test tree with owner-only permissions.
  fs::testing::writeFile(t / "c.der", std::string(made->der.begin(), made->der.end()), 0600);
  const std::string text = zorv::testing::shellOutput("openssl x509 -inform DER -in " + (t / "c.der") +
                                                      " -noout -text -nameopt RFC2253");
  for (const char* want :
       {"Version: 3 (0x2)", "Serial Number:\n            ff:ff:ff:ff:ff:ff:ff:ff:ff:ff:ff:ff:ff:ff:ff:ff",
        "Signature Algorithm: ecdsa-with-SHA256", "Issuer: CN=Zorv Runtime,O=Zorv Technology",
        "Not Before: Feb 29 09:55:00 2028 GMT", "Not After : Mar  1 10:00:00 2029 GMT",
        "Subject: CN=Zorv Runtime,O=Zorv Technology", "ASN1 OID: prime256v1",
        "X509v3 Key Usage: critical\n                Digital Signature\n",
        "X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n",
        "X509v3 Basic Constraints: critical\n                CA:FALSE\n",
        "DNS:plant.local, IP Address:10.0.0.5, IP Address:0:0:0:0:0:0:0:1\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  // No subject key identifier appears, because creation adds only the four extensions.
  EXPECT_EQ(text.find("X509v3 Subject Key Identifier"), std::string::npos) << text;

  for (const auto& bad : std::vector<ServerCertificateRequest>{
           {.serial = {0, 0}, .organization = "O", .commonName = "C"},
           {.serial = {1}, .organization = "O", .commonName = "C", .ipAddresses = {"10.0.0"}},
           {.serial = {1}, .organization = "O", .commonName = "C", .dnsNames = {""}},
       }) {
    auto refused = createSelfSignedServerCertificate(bad);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("x509: invalid certificate request: "))
        << refused.error().text();
  }
}

}  // namespace
}  // namespace zorv::crypto
