/*
 * Implements AES-256-GCM sealing and opening over OpenSSL's EVP interface. create keys one cipher
 * context once; each seal or open restarts that context with the call's nonce and direction, feeds
 * the additional data, then the payload in pieces that fit an int. Sealed output is the ciphertext
 * followed by kGcmTagSize tag bytes, and open sets that tag before finishing so that OpenSSL
 * verifies it, wiping its output on any failure. Calls on one instance share that context, so they
 * must not overlap. aes256GcmSeal and aes256GcmOpen key a fresh instance for a single call and
 * size the output vector themselves.
 */
#include "base/crypto/aead.hpp"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/crypto/ossl.hpp"

namespace zorv::crypto {
namespace {

// The fetched cipher is cached in a function-local static, so the fetch happens once for the
// process.
const EVP_CIPHER* gcmCipher() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (c == nullptr) ossl::fatal("AES-256-GCM fetch");
  return c;
}

// Only exactly kGcmNonceSize bytes pass; any other length is rejected before it reaches OpenSSL.
Status checkNonce(std::span<const std::uint8_t> nonce) {
  if (nonce.size() != kGcmNonceSize) return fail("crypto/cipher: incorrect nonce length given to GCM");
  return ok();
}

// A new nonce and direction on the keyed context, then the additional data:
// ready for the payload.
void restart(EVP_CIPHER_CTX* ctx, bool seal, std::span<const std::uint8_t> nonce,
             std::span<const std::uint8_t> additionalData) {
  int len = 0;
  // Null cipher and key keep those already set on the context, so only the nonce and direction
  // change; additional data is fed with a null output, and an empty one is skipped.
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), seal ? 1 : 0, nullptr) != 1 ||
      (!additionalData.empty() && EVP_CipherUpdate(ctx, nullptr, &len, additionalData.data(),
                                                   static_cast<int>(additionalData.size())) != 1)) {
    ossl::fatal("AES-256-GCM init");
  }
}

// OpenSSL takes int lengths; longer payloads go through in pieces.
bool cipherUpdate(EVP_CIPHER_CTX* ctx, std::uint8_t* out, std::span<const std::uint8_t> in) {
  // 1 << 30 fits in an int; a 3 GiB payload, for example, goes through in three pieces of 1 GiB.
  constexpr std::size_t kPiece = 1 << 30;
  while (!in.empty()) {
    std::size_t n = std::min(in.size(), kPiece);
    int len = 0;
    // GCM emits exactly as many bytes as it takes, so any other len counts as failure.
    if (EVP_CipherUpdate(ctx, out, &len, in.data(), static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(len) != n) {
      return false;
    }
    out += n;
    in = in.subspan(n);
  }
  return true;
}

Status checkOutput(std::size_t need, std::span<std::uint8_t> out) {
  if (out.size() < need)
    return fail(fmt::format("crypto/cipher: output buffer of {} bytes, {} needed", out.size(), need));
  return ok();
}

}  // namespace

struct Aes256Gcm::State {
  ossl::Ptr<EVP_CIPHER_CTX> ctx;
};

Aes256Gcm::Aes256Gcm(std::unique_ptr<State> state) : state_(std::move(state)) {}
Aes256Gcm::~Aes256Gcm() = default;  // freeing the context cleanses the key schedule
Aes256Gcm::Aes256Gcm(Aes256Gcm&&) noexcept = default;
Aes256Gcm& Aes256Gcm::operator=(Aes256Gcm&&) noexcept = default;

// The key must be exactly 32 bytes; the context is keyed here once, and restart sets the direction
// for each call.
Result<Aes256Gcm> Aes256Gcm::create(std::span<const std::uint8_t> key) {
  if (key.size() != 32) return fail(fmt::format("crypto/aes: invalid key size {}", key.size()));
  auto state = std::make_unique<State>();
  state->ctx.reset(EVP_CIPHER_CTX_new());
  if (!state->ctx ||
      EVP_CipherInit_ex2(state->ctx.get(), gcmCipher(), key.data(), nullptr, 1, nullptr) != 1) {
    ossl::fatal("AES-256-GCM key");
  }
  return Aes256Gcm(std::move(state));
}

Result<std::size_t> Aes256Gcm::seal(std::span<const std::uint8_t> nonce,
                                    std::span<const std::uint8_t> plaintext,
                                    std::span<const std::uint8_t> additionalData,
                                    std::span<std::uint8_t> out) {
  ZORV_TRY(checkNonce(nonce));
  // out must hold the ciphertext, the same length as plaintext, plus the tag after it.
  ZORV_TRY(checkOutput(plaintext.size() + kGcmTagSize, out));
  EVP_CIPHER_CTX* ctx = state_->ctx.get();
  restart(ctx, true, nonce, additionalData);
  // The tag is written straight after the ciphertext in out.
  std::uint8_t* tag = out.data() + plaintext.size();
  int len = 0;
  if (!cipherUpdate(ctx, out.data(), plaintext) || EVP_CipherFinal_ex(ctx, tag, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kGcmTagSize, tag) != 1) {
    ossl::fatal("AES-256-GCM seal");
  }
  return plaintext.size() + kGcmTagSize;
}

Result<std::size_t> Aes256Gcm::open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> sealed,
                                    std::span<const std::uint8_t> additionalData,
                                    std::span<std::uint8_t> out) {
  ZORV_TRY(checkNonce(nonce));
  // Input too short to hold a tag gets the same message as a failed tag check.
  if (sealed.size() < kGcmTagSize) return fail("cipher: message authentication failed");
  std::size_t textLen = sealed.size() - kGcmTagSize;
  ZORV_TRY(checkOutput(textLen, out));
  EVP_CIPHER_CTX* ctx = state_->ctx.get();
  restart(ctx, false, nonce, additionalData);
  // Copied first: an in-place open overwrites the ciphertext, not the tag,
  // but the tag must not depend on that.
  std::uint8_t tag[kGcmTagSize];
  std::memcpy(tag, sealed.data() + textLen, kGcmTagSize);
  int len = 0;
  std::uint8_t none[16];
  // The expected tag must be set before Final, which is where it is checked.
  if (!cipherUpdate(ctx, out.data(), sealed.first(textLen)) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag) != 1 ||
      EVP_CipherFinal_ex(ctx, none, &len) != 1) {
    // Unauthenticated plaintext never leaves this function.
    OPENSSL_cleanse(out.data(), textLen);
    // Emptying OpenSSL's error queue keeps this failed check from leaving entries behind for later
    // calls.
    ossl::clearErrors();
    return fail("cipher: message authentication failed");
  }
  return textLen;
}

Result<std::vector<std::uint8_t>> aes256GcmSeal(std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> nonce,
                                                std::span<const std::uint8_t> plaintext,
                                                std::span<const std::uint8_t> additionalData) {
  auto aead = ZORV_TRY(Aes256Gcm::create(key));
  std::vector<std::uint8_t> out(plaintext.size() + kGcmTagSize);
  ZORV_TRY(aead.seal(nonce, plaintext, additionalData, out));
  return out;
}

Result<std::vector<std::uint8_t>> aes256GcmOpen(std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> nonce,
                                                std::span<const std::uint8_t> sealed,
                                                std::span<const std::uint8_t> additionalData) {
  auto aead = ZORV_TRY(Aes256Gcm::create(key));
  // Input shorter than a tag gets an empty vector instead of an underflowed size; open then
  // rejects it.
  std::vector<std::uint8_t> out(sealed.size() < kGcmTagSize ? 0 : sealed.size() - kGcmTagSize);
  ZORV_TRY(aead.open(nonce, sealed, additionalData, out));
  return out;
}

}  // namespace zorv::crypto
