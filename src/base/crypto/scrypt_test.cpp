/*
 * Checks scrypt output against fixed vectors, including an N = 32768, r = 8 cost that relies on
 * kScryptMaxMemory, and checks the exact message of each refusal.
 */
#include "base/crypto/scrypt.hpp"

#include <gtest/gtest.h>

#include "base/encoding/encoding.hpp"

namespace zorv::crypto {
namespace {

using encoding::bytesOf;

TEST(ScryptTest, Rfc7914VectorsAndTheBackupCost) {
  struct Case {
    std::string password, salt;
    std::uint64_t n;
    std::uint32_t r, p;
    std::size_t len;
    std::string want;
  };
  // The output is compared as hex text of the full key length, so a wrong length fails as surely
  // as a wrong byte.
  const Case cases[] = {
      {"", "", 16, 1, 1, 64,
       "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a753a0fc81f17e8d3e"
       "0fb2e"
       "0d3628cf35e20c38d18906"},
      {"password", "NaCl", 1024, 8, 16, 64,
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727a"
       "fb94a"
       "83ee6d8360cbdfa2cc0640"},
      {"pleaseletmein", "SodiumChloride", 16384, 8, 1, 64,
       "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d49705242a9af9e61e8"
       "5dc0d"
       "651e40dfcf017b45575887"},
      // N = 32768, r = 8 passes OpenSSL's default memory limit; oracle: python3 hashlib.scrypt.
      {"correct horse battery", "0123456789abcdef", 32768, 8, 1, 32,
       "c7169682a4d2293761ed6adf58ba6cfc331b3e8a2f66ca30acb5516c09099230"},
  };
  for (const Case& c : cases) {
    auto key = scrypt(bytesOf(c.password), bytesOf(c.salt), c.n, c.r, c.p, c.len);
    ASSERT_TRUE(key.has_value()) << c.n << ": " << key.error().text();
    EXPECT_EQ(encoding::hexEncode(*key), c.want) << c.n;
  }
}

TEST(ScryptTest, RefusesBadParameters) {
  struct Case {
    std::uint64_t n;
    std::uint32_t r, p;
    std::string want;
  };
  const std::string notPower = "scrypt: N must be > 1 and a power of 2";
  const std::string tooLarge = "scrypt: parameters are too large";
  // Every refusal but the last is decided before OpenSSL is called. 0 and 1 are not above 1, 3 and
  // 32767 are not powers of two, and zero r or p and r * p = 2^30 are too large. The last case
  // passes those checks and fails inside the derivation.
  for (const Case& c : {Case{0, 8, 1, notPower}, Case{1, 8, 1, notPower}, Case{3, 8, 1, notPower},
                        Case{32767, 8, 1, notPower}, Case{16, 0, 1, tooLarge}, Case{16, 1, 0, tooLarge},
                        Case{16, 1 << 15, 1 << 15, tooLarge},
                        // 1 GiB of working memory, past the cap.
                        Case{1 << 20, 8, 1, tooLarge}}) {
    auto key = scrypt(bytesOf("pw"), bytesOf("salt"), c.n, c.r, c.p, 32);
    ASSERT_FALSE(key.has_value()) << c.n << " " << c.r << " " << c.p;
    EXPECT_EQ(key.error().text(), c.want) << c.n << " " << c.r << " " << c.p;
  }
}

}  // namespace
}  // namespace zorv::crypto
