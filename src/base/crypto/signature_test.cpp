/*
 * Checks Ed25519 against fixed vectors, tampered inputs and generated keys. It also checks RSA
 * verification of a signature made by an external signer over a file whose SHA-256 is computed by
 * streaming the file through a reader.
 */
#include "base/crypto/signature.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fd.hpp"
#include "base/io/reader.hpp"
#include "tests/support/signing_keys.hpp"

namespace zorv::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;
Bytes unhex(std::string_view s) { return encoding::hexDecode(s).value(); }

// RFC 8032 section 7.1, tests 1-3.
struct Rfc8032Case {
  std::string seed, publicKey, message, signature;
};
const Rfc8032Case kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd2"
     "5bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c"
     "387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc659"
     "4a7c15e9716ed28dc027beceea1ec40a"},
};

// Each vector is checked three ways: the seed must derive the listed public key, deterministic
// signing must reproduce the listed signature, and the listed signature must verify.
TEST(Ed25519Test, Rfc8032Vectors) {
  for (const auto& c : kRfc8032) {
    Bytes seed = unhex(c.seed), pub = unhex(c.publicKey), msg = unhex(c.message), sig = unhex(c.signature);
    auto pair = ed25519FromSeed(seed).value();
    EXPECT_EQ(encoding::hexEncode(pair.publicKey), c.publicKey);
    EXPECT_EQ(encoding::hexEncode(ed25519Sign(seed, msg).value()), c.signature);
    EXPECT_TRUE(ed25519Verify(pub, msg, sig)) << c.message;
  }
}

// Every case starts from the third vector and changes one thing; the size cases are refused by the
// length checks alone, the others by OpenSSL.
TEST(Ed25519Test, VerifyRefusesEverythingElse) {
  const auto& c = kRfc8032[2];
  Bytes pub = unhex(c.publicKey), msg = unhex(c.message), sig = unhex(c.signature);
  Bytes badSig = sig;
  badSig[10] ^= 0x40;
  Bytes otherPub = unhex(kRfc8032[1].publicKey);
  Bytes longSig = sig;
  longSig.push_back(0);
  Bytes otherMsg = msg;
  otherMsg.push_back(0);
  struct Case {
    std::string what;
    std::span<const std::uint8_t> pub, msg, sig;
  };
  for (const Case& v :
       {Case{"altered signature", pub, msg, badSig}, Case{"other key", otherPub, msg, sig},
        Case{"longer message", pub, otherMsg, sig}, Case{"signature with a byte more", pub, msg, longSig},
        Case{"signature of 63 bytes", pub, msg, std::span(sig).first(63)},
        Case{"key of 31 bytes", std::span(pub).first(31), msg, sig},
        Case{"empty key and signature", {}, msg, {}}}) {
    EXPECT_FALSE(ed25519Verify(v.pub, v.msg, v.sig)) << v.what;
  }
}

// Two generated seeds must differ, a signature must verify only under its own key, the seed must
// reproduce its public key, and a 31-byte seed must be refused.
TEST(Ed25519Test, GeneratedKeysSignAndVerify) {
  auto a = ed25519Generate().value();
  auto b = ed25519Generate().value();
  EXPECT_NE(a.seed, b.seed);
  auto msg = encoding::bytesOf("signed manifest");
  auto sig = ed25519Sign(a.seed, msg).value();
  EXPECT_TRUE(ed25519Verify(a.publicKey, msg, sig));
  EXPECT_FALSE(ed25519Verify(b.publicKey, msg, sig));
  EXPECT_EQ(ed25519FromSeed(a.seed).value().publicKey, a.publicKey);
  EXPECT_FALSE(ed25519Sign(std::span(a.seed).first(31), msg).has_value());
}

// Release signatures cover a file that is hashed while it streams; the
// verifier takes only the digest. The signature is the openssl tool's, made
// over the file itself.
TEST(RsaTest, VerifiesTheToolsSignatureOverADigestComputedWhileStreaming) {
  zorv::testing::RsaSigner signer;
  fs::testing::TestTree tree;
  std::string path = tree / "release.zip";
  {
    std::ofstream out(path, std::ios::binary);
    // 300000 lines of at least seven bytes each give a file of over two megabytes, above the size
    // the test checks below.
    for (int i = 0; i < 300000; ++i) out << "line " << i << '\n';
  }
  Bytes sig = signer.signFile(path);
  // The verifier requires a signature as long as the modulus, so 256 bytes means a 2048-bit key.
  ASSERT_EQ(sig.size(), 256u);

  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  io::FdReader file(fd.get(), path);
  auto streamed = sha256Reader(file);
  ASSERT_TRUE(streamed) << streamed.error().text();
  EXPECT_GT(streamed->size, 1000000u);

  Bytes key = signer.pkcs1();
  EXPECT_TRUE(rsaVerifyPkcs1v15Sha256(key, streamed->digest, sig));
  // bit / 8 picks the byte and bit % 8 the bit within it. Bits 0 and 7 are the ends of the first
  // byte, 128 is the low bit of byte 16, and 255 is the top bit of the last byte.
  for (std::size_t bit : {0u, 7u, 128u, 255u}) {
    Sha256Digest flipped = streamed->digest;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(rsaVerifyPkcs1v15Sha256(key, flipped, sig)) << "bit " << bit;
  }
}

}  // namespace
}  // namespace zorv::crypto
