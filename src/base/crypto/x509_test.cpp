#include "base/crypto/x509.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/pem.hpp"
#include "tests/support/x509_identity.hpp"

namespace zorv::crypto {
namespace {

using zorv::testing::X509Maker;

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The DER body of the first PEM block of a text.
std::vector<std::uint8_t> pemBody(const std::string& pem) {
  auto d = pemDecode(pem);
  EXPECT_TRUE(d.block.has_value()) << pem;
  return d.block ? d.block->bytes : std::vector<std::uint8_t>{};
}

class X509Test : public ::testing::Test {
 protected:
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
  std::string a =
      maker_->certificate(*rsaKey_, {.altNames = {"URI:urn:plant:a", "DNS:host", "URI:opc.tcp://h/x"},
                                     .extendedKeyUsage = "clientAuth,serverAuth,1.2.3.4"});
  std::string b = maker_->certificate(*rsaKey_, {});
  std::string c =
      maker_->certificate(maker_->key("-algorithm ec -pkeyopt ec_paramgen_curve:P-256"),
                          {.altNames = {"URI:urn:plant:c"}, .extendedKeyUsage = "anyExtendedKeyUsage"});
  auto chain = parseCertificates(bytes(a + b + c), 16);
  ASSERT_TRUE(chain) << chain.error().text();
  ASSERT_EQ(chain->size(), 3u);
  EXPECT_EQ((*chain)[0].der, bytes(a));
  EXPECT_EQ((*chain)[2].der, bytes(c));
  EXPECT_EQ((*chain)[0].uris, (std::vector<std::string>{"urn:plant:a", "opc.tcp://h/x"}));
  EXPECT_EQ((*chain)[0].extendedKeyUsages,
            (std::vector<std::string>{std::string(kExtKeyUsageClientAuth), "1.3.6.1.5.5.7.3.1", "1.2.3.4"}));
  EXPECT_TRUE((*chain)[1].uris.empty());
  EXPECT_TRUE((*chain)[1].extendedKeyUsages.empty());
  EXPECT_EQ((*chain)[2].extendedKeyUsages, (std::vector<std::string>{std::string(kExtKeyUsageAny)}));

  // The certificate's key compares with its private key, and only with it.
  auto key = parseRSAPrivateKey(pemBody(X509Maker::pkcs8Pem(*rsaKey_)), PrivateKeyEncoding::PKCS8);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ((*chain)[0].publicKey, key->publicKey);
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

  struct Case {
    std::string what;
    std::vector<std::uint8_t> der;
    PrivateKeyEncoding encoding;
    std::string error;
    int bits = 0;
  };
  using enum PrivateKeyEncoding;
  for (const Case& c : std::vector<Case>{
           {"PKCS #8 RSA", pkcs8, PKCS8, "", 2048},
           {"PKCS #1 RSA", pkcs1, PKCS1, "", 2048},
           {"PKCS #1 of 1024 bits", small, PKCS1, "", 1024},
           {"PKCS #8 read as PKCS #1", pkcs8, PKCS1, "malformed private key"},
           {"PKCS #1 read as PKCS #8", pkcs1, PKCS8, "malformed private key"},
           {"a byte behind", trailing, PKCS1, "malformed private key"},
           {"EC", ec, PKCS8, "private key is not RSA"},
           {"RSA-PSS", pss, PKCS8, "private key is not RSA"},
           {"inconsistent", inconsistent, PKCS1, "RSA private key fails its consistency check"},
       }) {
    auto key = parseRSAPrivateKey(c.der, c.encoding);
    if (c.error.empty()) {
      ASSERT_TRUE(key) << c.what << ": " << key.error().text();
      EXPECT_EQ(key->bits, c.bits) << c.what;
      continue;
    }
    ASSERT_FALSE(key) << c.what;
    EXPECT_EQ(key.error().text(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace zorv::crypto
