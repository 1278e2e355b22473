/*
 * Turns a text form of the 32-byte credentials key into bytes, and opens stored "enc:v1" OPC UA
 * passwords with AES-256-GCM. credentialKey tries hex and then four base64 variants.
 * decryptCredential splits the stored text on colons, decodes nonce, tag and ciphertext, then
 * authenticates and checks the plaintext. Scrubbed wipes decoded candidates and the plaintext
 * buffer when they leave scope.
 */
#include "core/handover/credential.hpp"

#include <string.h>

#include <optional>
#include <vector>

#include "base/crypto/aead.hpp"
#include "base/encoding/encoding.hpp"
#include "base/text/unicode.hpp"

namespace zorv::handover {
namespace {

// Bounds on the whole stored text and on the opened password; exceeding either is refused.
constexpr std::size_t kMaxStored = 24576;
constexpr std::size_t kMaxPlaintext = 8192;

// Wipes a decoded candidate that did not become the key.
struct Scrubbed {
  // Empty when decoding failed, in which case there is nothing to wipe.
  std::optional<std::vector<std::uint8_t>> bytes;
  ~Scrubbed() {
    if (bytes) wipe(*bytes);
  }
};

// Every colon starts a new part, so empty parts are kept: "a::b" gives three parts and "" gives
// one.
std::vector<std::string_view> splitColons(std::string_view s) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto colon = s.find(':', start);
    // On the last part, colon is npos, and substr clamps that oversize count to the rest of the
    // string.
    parts.push_back(s.substr(start, colon - start));
    if (colon == std::string_view::npos) return parts;
    start = colon + 1;
  }
}

}  // namespace

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}

void wipe(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
}

Result<CredentialKey> credentialKey(std::string_view text) {
  text = text::trimSpace(text);
  using Decoder = std::optional<std::vector<std::uint8_t>> (*)(std::string_view);
  const Decoder decoders[] = {encoding::base64Decode, encoding::base64RawDecode, encoding::base64UrlDecode,
                              encoding::base64RawUrlDecode};
  // Built in place, so that no other copy of the key is left to wipe.
  Result<CredentialKey> key{CredentialKey{}};
  auto take = [&key](Scrubbed& s) {
    // Only a decode of exactly 32 bytes is taken. Any other length is wiped by its guard, and the
    // next form is tried.
    if (!s.bytes || s.bytes->size() != key->size()) return false;
    std::copy(s.bytes->begin(), s.bytes->end(), key->begin());
    return true;
  };
  // Hex is tried only at exactly 64 characters. The tests show that upper-case digits pass too.
  if (text.size() == 64) {
    Scrubbed hex{encoding::hexDecode(text)};
    if (take(hex)) return key;
  }
  // The first decoder in the listed order to give 32 bytes wins.
  for (auto decode : decoders) {
    Scrubbed candidate{decode(text)};
    if (take(candidate)) return key;
  }
  return fail("original credentials key must encode 32 bytes");
}

Result<std::string> decryptCredential(std::string_view stored, std::span<const std::uint8_t> key) {
  // An oversized text is split as empty, so no parsing is spent on it before the refusal below.
  auto parts = splitColons(stored.size() <= kMaxStored ? stored : std::string_view());
  if (stored.size() > kMaxStored || parts.size() != 5 || parts[0] != "enc" || parts[1] != "v1") {
    return fail("unsupported original OPC UA credential format");
  }
  auto nonce = encoding::base64RawUrlDecode(parts[2]);
  auto tag = encoding::base64RawUrlDecode(parts[3]);
  auto sealed = encoding::base64RawUrlDecode(parts[4]);
  if (!nonce || !tag || !sealed || nonce->size() != crypto::kGcmNonceSize ||
      tag->size() != crypto::kGcmTagSize) {
    return fail("invalid original OPC UA credential encoding");
  }
  // The key length is checked after the encoding. A malformed text therefore reports the encoding
  // fault even when the key is bad.
  if (key.size() != 32) return fail("invalid original OPC UA credential key");
  auto aead = ZORV_TRY(crypto::Aes256Gcm::create(key));
  // The tag is appended after the ciphertext, so open receives both in one buffer.
  sealed->insert(sealed->end(), tag->begin(), tag->end());
  // The output is sized to the ciphertext alone, which is zero bytes for an empty password.
  std::vector<std::uint8_t> plain(sealed->size() - crypto::kGcmTagSize);
  Scrubbed guard{std::move(plain)};
  auto n = aead.open(*nonce, *sealed, {}, *guard.bytes);
  // A failed tag check and a password over 8192 bytes give the same text.
  if (!n || *n > kMaxPlaintext) return fail("original OPC UA credential authentication failed");
  std::string_view text(reinterpret_cast<const char*>(guard.bytes->data()), *n);
  // Plaintext that is not UTF-8 is also reported as an authentication failure. The returned string
  // is a copy; the guard wipes the buffer when the function returns.
  if (!text::validUtf8(text)) return fail("original OPC UA credential authentication failed");
  return std::string(text);
}

}  // namespace zorv::handover
