/*
 * Checks the AES-256-GCM code against fixed known-answer vectors, both through the one-shot
 * aes256GcmSeal and aes256GcmOpen and through a reused Aes256Gcm object. Cases are kept as hex,
 * decoded with unhex, and compared as hex or as bytes. Other tests change each input of open in
 * turn, pin the exact error texts for bad key, nonce and output sizes, and seal and open inside
 * one buffer.
 */
#include "base/crypto/aead.hpp"

#include <gtest/gtest.h>

#include "base/encoding/encoding.hpp"

namespace zorv::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;
// value() is used without a check, so every hex string given here has to decode.
Bytes unhex(std::string_view s) { return encoding::hexDecode(s).value(); }

// The AES-256 test cases 13-16 of the published GCM test vectors.
struct GcmCase {
  // All fields are hex; sealed is the ciphertext followed by the 16-byte tag, so it has 2 *
  // (plaintext bytes + 16) digits.
  std::string key, nonce, plaintext, aad, sealed;
};
const std::string kKey = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
const std::string kText =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5"
    "aa0de657ba637b39";
// The last two cases share key, nonce and plaintext prefix, so their sealed strings begin alike
// and differ only in the tail and the tag.
const GcmCase kGcm[] = {
    {std::string(64, '0'), std::string(24, '0'), "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "",
     "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    {kKey, "cafebabefacedbaddecaf888", kText + "1aafd255", "",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6"
     "3"
     "93ba7a0abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
    {kKey, "cafebabefacedbaddecaf888", kText, "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6"
     "3"
     "93ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(Aes256GcmTest, KnownVectorsSealAndOpen) {
  for (const auto& c : kGcm) {
    Bytes key = unhex(c.key), nonce = unhex(c.nonce), text = unhex(c.plaintext), aad = unhex(c.aad);
    EXPECT_EQ(encoding::hexEncode(aes256GcmSeal(key, nonce, text, aad).value()), c.sealed);
    auto opened = aes256GcmOpen(key, nonce, unhex(c.sealed), aad);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    EXPECT_EQ(*opened, text);
  }
}

TEST(Aes256GcmTest, OpenRefusesAnyChange) {
  const auto& c = kGcm[3];
  Bytes key = unhex(c.key), nonce = unhex(c.nonce), aad = unhex(c.aad), sealed = unhex(c.sealed);
  // Takes the vector by value, so each case gets its own altered copy.
  auto flip = [](Bytes b, std::size_t i) {
    b[i] ^= 1;
    return b;
  };
  Bytes otherAad = aad;
  otherAad.push_back('x');
  struct Case {
    std::string what;
    Bytes key, nonce, sealed, aad;
  };
  // Every change, including input cut below a tag's length or to nothing, must give the same
  // authentication error and never a size error.
  for (const Case& v : {
           Case{"ciphertext bit", key, nonce, flip(sealed, 0), aad},
           Case{"tag bit", key, nonce, flip(sealed, sealed.size() - 1), aad},
           Case{"other additional data", key, nonce, sealed, otherAad},
           Case{"no additional data", key, nonce, sealed, {}},
           Case{"other nonce", key, flip(nonce, 11), sealed, aad},
           Case{"other key", flip(key, 31), nonce, sealed, aad},
           Case{"tag cut short", key, nonce, Bytes(sealed.begin(), sealed.end() - 1), aad},
           Case{"shorter than a tag", key, nonce, Bytes(15, 0), aad},
           Case{"empty", key, nonce, {}, aad},
       }) {
    auto r = aes256GcmOpen(v.key, v.nonce, v.sealed, v.aad);
    ASSERT_FALSE(r.has_value()) << v.what;
    EXPECT_EQ(r.error().text(), "cipher: message authentication failed") << v.what;
  }
}

TEST(Aes256GcmTest, RefusesWrongKeyAndNonceSizes) {
  Bytes text = {1, 2, 3};
  struct Case {
    std::size_t keySize, nonceSize;
    std::string want;
  };
  for (const Case& c :
       {Case{16, 12, "crypto/aes: invalid key size 16"}, Case{33, 12, "crypto/aes: invalid key size 33"},
        Case{32, 16, "crypto/cipher: incorrect nonce length given to GCM"},
        Case{32, 0, "crypto/cipher: incorrect nonce length given to GCM"}}) {
    Bytes key(c.keySize, 7), nonce(c.nonceSize, 9);
    auto sealed = aes256GcmSeal(key, nonce, text, {});
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error().text(), c.want);
    // 32 bytes is at least a tag long, so the failure must come from the key or nonce check.
    auto opened = aes256GcmOpen(key, nonce, Bytes(32, 0), {});
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().text(), c.want);
  }
}

// One keyed object through a stream of messages in both directions, with
// failures in between: no message may see state left by another.
TEST(Aes256GcmTest, ReusedKeyMatchesTheVectors) {
  for (const std::string& keyHex : {std::string(64, '0'), kKey}) {
    // One object per key serves every case with that key, twice over, so state left by an earlier
    // seal or refused open would spoil a later result.
    auto aead = Aes256Gcm::create(unhex(keyHex)).value();
    for (int round = 0; round < 2; ++round) {
      for (const auto& c : kGcm) {
        if (c.key != keyHex) continue;
        Bytes nonce = unhex(c.nonce), text = unhex(c.plaintext), aad = unhex(c.aad), want = unhex(c.sealed);
        Bytes sealed(text.size() + kGcmTagSize, 0xee);
        EXPECT_EQ(aead.seal(nonce, text, aad, sealed).value(), want.size());
        EXPECT_EQ(sealed, want);

        // For the first case, which has no plaintext, this flipped byte is in the tag.
        Bytes bad = want;
        bad[0] ^= 1;
        // Prefilled with 0xee: after the refusal it must read all zeros, so open has to clear what
        // it wrote.
        Bytes out(text.size(), 0xee);
        auto refused = aead.open(nonce, bad, aad, out);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().text(), "cipher: message authentication failed");
        EXPECT_EQ(out, Bytes(text.size(), 0)) << "no unauthenticated plaintext is left";

        EXPECT_EQ(aead.open(nonce, want, aad, out).value(), text.size());
        EXPECT_EQ(out, text);
      }
    }
  }
}

// The plaintext sits in the buffer's first text.size() bytes with room for the tag after it, the
// one overlap seal allows.
TEST(Aes256GcmTest, SealsAndOpensInPlace) {
  const auto& c = kGcm[3];
  auto aead = Aes256Gcm::create(unhex(c.key)).value();
  Bytes nonce = unhex(c.nonce), aad = unhex(c.aad), text = unhex(c.plaintext);
  Bytes buf = text;
  buf.resize(text.size() + kGcmTagSize);
  ASSERT_TRUE(aead.seal(nonce, std::span(buf).first(text.size()), aad, buf));
  EXPECT_EQ(encoding::hexEncode(buf), c.sealed);
  EXPECT_EQ(aead.open(nonce, buf, aad, buf).value(), text.size());
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(text.size())), text);
}

// A 10-byte plaintext needs 10 + 16 = 26 output bytes to seal and 26 - 16 = 10 to open, so buffers
// of 25 and 9 are each one short.
TEST(Aes256GcmTest, ReusedKeyRefusesShortOutputAndBadSizes) {
  auto aead = Aes256Gcm::create(Bytes(32, 7)).value();
  Bytes nonce(12, 1), text(10, 2), sealed(10 + kGcmTagSize);
  ASSERT_TRUE(aead.seal(nonce, text, {}, sealed));
  Bytes shortOut(25);
  auto s = aead.seal(nonce, text, {}, shortOut);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "crypto/cipher: output buffer of 25 bytes, 26 needed");
  Bytes out(9);
  auto o = aead.open(nonce, sealed, {}, out);
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error().text(), "crypto/cipher: output buffer of 9 bytes, 10 needed");
  auto n = aead.open(Bytes(11, 1), sealed, {}, text);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().text(), "crypto/cipher: incorrect nonce length given to GCM");
  // 24 bytes is an AES key length, yet only 32 is accepted.
  auto k = Aes256Gcm::create(Bytes(24, 7));
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().text(), "crypto/aes: invalid key size 24");
}

}  // namespace
}  // namespace zorv::crypto
