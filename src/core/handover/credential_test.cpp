/*
 * Tests parsing of the credentials key and decryption of stored passwords. A python oracle seals
 * texts under a fixed key, so decryption is checked against an independent AES-GCM. Every failing
 * decrypt case also checks that the error text holds no ciphertext, plaintext or key.
 */
#include "core/handover/credential.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto/python_oracle_test_util.hpp"
#include "base/encoding/encoding.hpp"

namespace zorv::handover {
namespace {

// A key whose base64 forms differ between the two alphabets.
std::vector<std::uint8_t> keyBytes() {
  std::vector<std::uint8_t> k;
  for (int i = 0; i < 10; ++i) k.insert(k.end(), {0xfb, 0xff, 0xbf});
  k.insert(k.end(), {0x01, 0x02});
  return k;
}

// Stored texts sealed by python's cryptography under keyBytes(), hex-coded.
constexpr const char* kSealOracle = R"py(
import base64, os
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = bytes([0xfb, 0xff, 0xbf] * 10 + [1, 2])
def b64(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()
def stored(plain):
    nonce = os.urandom(12)
    sealed = AESGCM(key).encrypt(nonce, plain, None)
    return "enc:v1:" + b64(nonce) + ":" + b64(sealed[-16:]) + ":" + b64(sealed[:-16])
for name, plain in (("ok", "s3cr\u00e9t<&>".encode()), ("bounded", b"p" * 8192), ("long", b"p" * 8193),
                    ("latin1", b"\xe9t\xe9"), ("empty", b"")):
    print(name, stored(plain).encode().hex())
)py";

std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

TEST(CredentialKeyTest, EveryFormGivesTheSameKey) {
  auto k = keyBytes();
  std::string std64 = encoding::base64Encode(k);
  std::string url64 = encoding::base64RawUrlEncode(k);
  // Guards the premise that the standard alphabet uses '+' for this key, so that the URL-alphabet
  // forms really differ.
  ASSERT_NE(std64.find('+'), std::string::npos);
  std::string hex = encoding::hexEncode(k);
  std::string upperHex = hex;
  for (char& c : upperHex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The standard form with its padding removed. std64.size() - stdRaw.size() is then the pad
  // count, which the next line reuses to pad the URL form.
  std::string stdRaw = std64.substr(0, std64.find('='));
  std::string urlPadded = url64 + std::string(std64.size() - stdRaw.size(), '=');
  for (const std::string& form : {hex, upperHex, std64, stdRaw, urlPadded, url64}) {
    // Each form is tried both bare and wrapped in spaces, tabs and newlines.
    for (const std::string& around : {std::string(), std::string(" \t\n")}) {
      auto key = credentialKey(around + form + around);
      ASSERT_TRUE(key.has_value()) << form;
      EXPECT_TRUE(std::equal(key->begin(), key->end(), k.begin(), k.end())) << form;
    }
  }
}

TEST(CredentialKeyTest, RefusesOtherLengths) {
  std::vector<std::uint8_t> k31(31, 7);
  std::vector<std::uint8_t> k33(33, 7);
  std::vector<std::uint8_t> k48(48, 7);
  // Lengths of 31, 33 and 48 bytes are refused in each encoding, as are an empty text and 64
  // characters that are not hex digits.
  for (const std::string& bad : {encoding::hexEncode(k31), encoding::hexEncode(k33),
                                 encoding::base64Encode(k31), encoding::base64RawUrlEncode(k33),
                                 encoding::base64Encode(k48), std::string(), std::string(64, 'g')}) {
    auto key = credentialKey(bad);
    ASSERT_FALSE(key.has_value()) << bad;
    EXPECT_EQ(key.error().text(), "original credentials key must encode 32 bytes");
  }
}

TEST(DecryptCredentialTest, EachSentence) {
  auto sealed = crypto::testing::runPythonOracle(kSealOracle);
  // Five named stored texts are expected; fewer means python3 did not run.
  ASSERT_EQ(sealed.size(), 5U) << "python3 oracle did not run";
  auto key = keyBytes();

  auto ok = decryptCredential(text(sealed["ok"]), key);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(*ok, "s3cr\xc3\xa9t<&>");
  // A plaintext of exactly 8192 bytes passes, and an empty plaintext opens to an empty string.
  EXPECT_EQ(decryptCredential(text(sealed["bounded"]), key), std::string(8192, 'p'));
  EXPECT_EQ(decryptCredential(text(sealed["empty"]), key), std::string());

  std::string okText = text(sealed["ok"]);
  auto cut = okText.rfind(':') + 1;
  auto cipher = *encoding::base64RawUrlDecode(okText.substr(cut));
  // Flipping one ciphertext bit must break authentication.
  cipher[0] ^= 0x01;
  std::string flipped = okText.substr(0, cut) + encoding::base64RawUrlEncode(cipher);
  // The unchanged text, opened with a key that differs in one bit.
  std::string wrongKeyText = okText;
  std::vector<std::uint8_t> otherKey = key;
  otherKey[0] ^= 1;

  // Nonces of 11 and 12 bytes and tags of 15 and 16 bytes, so the wrong sizes are one byte off the
  // right ones.
  const std::string nonce11 = encoding::base64RawUrlEncode(std::vector<std::uint8_t>(11, 1));
  const std::string nonce12 = encoding::base64RawUrlEncode(std::vector<std::uint8_t>(12, 1));
  const std::string tag15 = encoding::base64RawUrlEncode(std::vector<std::uint8_t>(15, 2));
  const std::string tag16 = encoding::base64RawUrlEncode(std::vector<std::uint8_t>(16, 2));
  struct Case {
    std::string stored;
    std::vector<std::uint8_t> key;
    const char* error;
  };
  // Four parts, six parts, another version and an upper-case prefix all fail the format check. One
  // oversized text is refused before any decoding.
  const Case cases[] = {
      {"", key, "unsupported original OPC UA credential format"},
      {"plain", key, "unsupported original OPC UA credential format"},
      {"enc:v1:" + nonce12 + ":" + tag16, key, "unsupported original OPC UA credential format"},
      {"enc:v1:" + nonce12 + ":" + tag16 + ":AA:BB", key, "unsupported original OPC UA credential format"},
      {"enc:v2:" + nonce12 + ":" + tag16 + ":AA", key, "unsupported original OPC UA credential format"},
      {"ENC:v1:" + nonce12 + ":" + tag16 + ":AA", key, "unsupported original OPC UA credential format"},
      {"enc:v1:" + nonce12 + ":" + tag16 + ":" + std::string(24577 - 7 - 2 - 16 - 22, 'A'), key,
       "unsupported original OPC UA credential format"},
      {"enc:v1:" + nonce11 + ":" + tag16 + ":AA", key, "invalid original OPC UA credential encoding"},
      {"enc:v1:" + nonce12 + ":" + tag15 + ":AA", key, "invalid original OPC UA credential encoding"},
      {"enc:v1:" + nonce12 + ":" + tag16 + ":AA==", key, "invalid original OPC UA credential encoding"},
      {"enc:v1:" + nonce12 + "+:" + tag16 + ":AA", key, "invalid original OPC UA credential encoding"},
      {okText, std::vector<std::uint8_t>(31, 1), "invalid original OPC UA credential key"},
      {flipped, key, "original OPC UA credential authentication failed"},
      {wrongKeyText, otherKey, "original OPC UA credential authentication failed"},
      {text(sealed["long"]), key, "original OPC UA credential authentication failed"},
      {text(sealed["latin1"]), key, "original OPC UA credential authentication failed"},
  };
  const std::string keyHex = encoding::hexEncode(key);
  for (const auto& c : cases) {
    auto r = decryptCredential(c.stored, c.key);
    ASSERT_FALSE(r.has_value()) << c.stored.substr(0, 80);
    const std::string& message = r.error().text();
    EXPECT_EQ(message, c.error) << c.stored.substr(0, 80);
    // Fixed sentences only: none of the secret material can show.
    auto cipherPart = c.stored.substr(c.stored.rfind(':') + 1);
    if (!cipherPart.empty()) {
      EXPECT_EQ(message.find(cipherPart), std::string::npos);
    }
    EXPECT_EQ(message.find("s3cr"), std::string::npos);
    EXPECT_EQ(message.find(keyHex), std::string::npos);
  }
  // The oversized case's length is 7 prefix bytes, 16 nonce characters, 22 tag characters and 2
  // colons plus the filler, one byte past the 24576 bound.
  EXPECT_EQ(("enc:v1:" + nonce12 + ":" + tag16 + ":" + std::string(24577 - 7 - 2 - 16 - 22, 'A')).size(),
            24577U);
}

}  // namespace
}  // namespace zorv::handover
